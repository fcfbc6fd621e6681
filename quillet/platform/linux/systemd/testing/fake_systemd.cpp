/*
 * Stands in for systemd's manager on a test bus, with quillet.service as its one unit. A thread
 * with its own main context answers the D-Bus calls, starts the service as a real child process,
 * reads its notify socket and watches for its exit. These events move one state string between
 * "inactive", "activating", "active", "deactivating" and "failed", and calls, notifications and
 * exits are also recorded as lines that a test can wait for. start() prepares the folder, the unit
 * and the socket before the thread runs; the destructor joins the thread before it touches the
 * child.
 */
#include "quillet/platform/linux/systemd/testing/fake_systemd.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "quillet/platform/linux/dbus_testing/private_bus.hpp"
#include "quillet/platform/linux/systemd/unit_syntax.hpp"

extern char** environ;

namespace quillet::platform::systemd::testing {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.systemd1.Manager'>
    <method name='LoadUnit'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <method name='StartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <method name='StopUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='o' direction='out'/></method>
    <method name='Reload'/>
  </interface>
  <interface name='org.freedesktop.systemd1.Unit'>
    <property name='LoadState' type='s' access='read'/>
    <property name='ActiveState' type='s' access='read'/>
  </interface>
  <interface name='org.freedesktop.systemd1.Service'>
    <property name='ExecStart' type='a(sasbttttuii)' access='read'/>
  </interface>
</node>)";

// Object paths allow no dot, so the one in "quillet.service" is written as its hex code:
// "quillet_2eservice".
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/quillet_2eservice";
constexpr const char* kJobPath = "/org/freedesktop/systemd1/job/1";

}  // namespace

// The command in options and the child belong to the fake's thread while it runs; start() and the
// destructor touch them only before and after that. The records and the active state are shared
// with the test, under the mutex.
struct FakeSystemd::State {
  FakeSystemdOptions options;
  std::string address;
  std::filesystem::path folder;  // the notify socket and the state directory
  int notify_fd = -1;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GPid child = 0;  // the fake's thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> records;  // guarded by mutex
  std::string active = "inactive";   // guarded by mutex

  void record(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      records.push_back(line);
    }
    // The lock is released first, so a woken wait_for() can take it at once, and on_record may use
    // the fake's own getters.
    changed.notify_all();
    if (options.on_record) options.on_record(line);
  }
  // This wakes no one: wait_for() looks at the records only.
  void set_active(const char* s) {
    std::lock_guard lock(mutex);
    active = s;
  }
  std::string active_state() const {
    std::lock_guard lock(mutex);
    return active;
  }
  void start_unit();
  void read_unit();
  void serve(std::promise<base::Result<void>>& ready);
};

namespace {

using State = FakeSystemd::State;

void on_child_exit(GPid pid, gint status, gpointer data) {
  auto& s = *static_cast<State*>(data);
  g_spawn_close_pid(pid);
  // The process has been reaped, so neither StopUnit nor the destructor may signal this pid any
  // more.
  s.child = 0;
  // A death by signal becomes 128 plus its number, as in a shell: SIGTERM is 15, so the line is
  // "exited 143" and the unit is "failed". Only code 0 makes it "inactive".
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  s.record(fmt::format("exited {}", code));
  s.set_active(code == 0 ? "inactive" : "failed");
}

gboolean on_notify(gint fd, GIOCondition, gpointer data) {
  auto& s = *static_cast<State*>(data);
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  // The source stays in place even when nothing could be read, or later notifications would go
  // unseen.
  if (n <= 0) return G_SOURCE_CONTINUE;
  std::string text(buf, static_cast<std::size_t>(n));
  // One datagram may carry several lines: "READY=1", a newline and "STATUS=up" give two records.
  // The last line needs no newline: end is then the text's size, and start moves past it and ends
  // the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    s.record("notify " + line);
    // Readiness counts only while the unit is starting, so a late READY=1 can't turn a stopping
    // unit active again.
    if (line == "READY=1" && s.active_state() == "activating") s.set_active("active");
    if (line == "STOPPING=1") s.set_active("deactivating");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Does nothing for a unit that is active or activating, or that has no command. Otherwise the
// child is started and the unit stays "activating" until it sends READY=1 or exits.
void State::start_unit() {
  const std::string now = active_state();
  if (now == "active" || now == "activating" || options.command.empty()) return;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    // The fake sets these three itself below; an inherited copy would come first in the list and
    // could be the one the child finds.
    if (!v.starts_with("NOTIFY_SOCKET=") && !v.starts_with("INVOCATION_ID=") && !v.starts_with("STATE_DIRECTORY=")) {
      env.emplace_back(v);
    }
  }
  env.push_back("NOTIFY_SOCKET=" + (folder / "notify").string());
  env.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  env.push_back("STATE_DIRECTORY=" + (folder / "state").string());
  // The pointers lead into the strings of env and args, which must not change until the child is
  // started.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  // The child must not be reaped by GLib, since the watch below needs its exit status. The PATH
  // isn't searched, so the command has to name its program by a path.
  if (!g_spawn_async(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
    record(fmt::format("can't start: {}", error->message));
    g_error_free(error);
    set_active("failed");
    return;
  }
  child = pid;
  set_active("activating");
  GSource* watch = g_child_watch_source_new(pid);
  g_source_set_callback(watch, G_SOURCE_FUNC(on_child_exit), this, nullptr);
  // Attached to the fake's context, so on_child_exit() runs on the fake's thread like the calls.
  // The context keeps its own reference to the source.
  g_source_attach(watch, context);
  g_source_unref(watch);
}

// As systemd reads its unit files: a unit without a file, or whose command
// doesn't read, is not found.
void State::read_unit() {
  // Without a root the command given in the options stays as it is. With one it is cleared first,
  // so each early return below leaves the unit without a command, which on_get() shows as
  // "not-found".
  if (options.root.empty()) return;
  options.command.clear();
  std::ifstream in(options.root / "etc/systemd/system/quillet.service");
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto exec = unit_value(text, "Service", "ExecStart");
  if (!exec) return;
  auto args = split_exec_line(*exec);
  if (args) options.command = std::move(*args);
}

namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = *static_cast<State*>(data);
  const std::string_view name = method;
  // Reload comes first because it has no arguments, while the lines after it read a unit name from
  // them.
  if (name == "Reload") {
    s.read_unit();
    s.record("Reload");
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* unit = nullptr;
  g_variant_get_child(args, 0, "&s", &unit);
  // Recorded before the name is checked, so calls for unknown units show up as well.
  s.record(fmt::format("{} {}", name, unit));
  if (std::string_view(unit) != "quillet.service") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found");
    return;
  }
  if (name == "LoadUnit") {
    // The path is given even when the unit has no command; the caller learns that from LoadState.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kUnitPath));
    return;
  }
  if (s.options.command.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found");
    return;
  }
  if (name == "StartUnit") {
    // The job is answered without waiting for READY=1. A command that can't be started gives no
    // D-Bus error either: it shows as a "can't start" record and the state "failed".
    s.start_unit();
  } else if (name == "StopUnit") {
    const std::string now = s.active_state();
    // Without a child the pid is 0, and kill() with 0 would signal the test's own process group.
    if (s.child != 0 && (now == "active" || now == "activating" || now == "deactivating")) {
      s.set_active("deactivating");
      // With never_stops no signal is sent, and the unit stays "deactivating" for as long as the
      // child runs.
      if (!s.options.never_stops) ::kill(s.child, SIGTERM);
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kJobPath));
}

// Serves both the Unit and the Service interface, whose property names differ. What is neither
// LoadState nor ActiveState is ExecStart.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto& s = *static_cast<State*>(data);
  const std::string_view name = property;
  if (name == "LoadState") return g_variant_new_string(s.options.command.empty() ? "not-found" : "loaded");
  if (name == "ActiveState") return g_variant_new_string(s.active_state().c_str());
  GVariantBuilder exec;
  g_variant_builder_init(&exec, G_VARIANT_TYPE("a(sasbttttuii)"));
  if (!s.options.command.empty()) {
    GVariantBuilder argv;
    g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
    for (const auto& a : s.options.command) g_variant_builder_add(&argv, "s", a.c_str());
    // The program comes first and again as the first argument: "/bin/x run" gives "/bin/x" and
    // then ["/bin/x", "run"]. The zeros carry their types because the call is variadic: a plain 0
    // would be too narrow where "t" reads 64 bits. Adding argv also uses up its builder.
    g_variant_builder_add(&exec, "(sasbttttuii)", s.options.command[0].c_str(), &argv, FALSE, guint64{0},
                          guint64{0}, guint64{0}, guint64{0}, guint32{0}, gint32{0}, gint32{0});
  }
  return g_variant_builder_end(&exec);
}

const GDBusInterfaceVTable kVTable{on_call, on_get, nullptr, {}};

// The objects are exported before the name is requested, so a client that sees the name finds them
// all.
base::Result<void> own_objects(State& s, GDBusConnection* c) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) return base::fail("{}", error->message);
  const std::pair<const char*, const char*> objects[] = {
      {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager"},
      {kUnitPath, "org.freedesktop.systemd1.Unit"},
      {kUnitPath, "org.freedesktop.systemd1.Service"},
  };
  for (const auto& [path, interface] : objects) {
    // The getter and the method handler are shared by the three registrations; methods are
    // declared on the manager's interface only.
    if (g_dbus_connection_register_object(c, path, g_dbus_node_info_lookup_interface(node, interface), &kVTable, &s,
                                          nullptr, &error) == 0) {
      g_dbus_node_info_unref(node);
      return base::fail("register {}: {}", path, error->message);
    }
  }
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.systemd1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return base::fail("RequestName: {}", error->message);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1) return base::fail("RequestName answered {}", answer);
  return {};
}

}  // namespace

void State::serve(std::promise<base::Result<void>>& ready) {
  // Exported objects are served on the context that is the thread's default when they are
  // registered, so this has to come first.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    ready.set_value(base::fail("connect to the test bus: {}", error->message));
    g_error_free(error);
    g_main_context_pop_thread_default(context);
    return;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  GSource* notify = g_unix_fd_source_new(notify_fd, G_IO_IN);
  g_source_set_callback(notify, G_SOURCE_FUNC(on_notify), this, nullptr);
  g_source_attach(notify, context);
  auto owned = own_objects(*this, c);
  const bool ok = owned.has_value();
  // This lets start() go on. After a failure the loop isn't run, and the cleaning up below is the
  // same.
  ready.set_value(std::move(owned));
  if (ok) g_main_loop_run(loop);
  // Taken out of the context while the state is still there, as on_notify() uses it.
  g_source_destroy(notify);
  g_source_unref(notify);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  g_main_context_pop_thread_default(context);
}

base::Result<std::unique_ptr<FakeSystemd>> FakeSystemd::start(const std::string& bus_address,
                                                              FakeSystemdOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->address = bus_address;
  char folder[] = "/tmp/quillet-systemd-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return base::fail(base::Error::last_os("mkdtemp"));
  s->folder = folder;
  std::filesystem::create_directories(s->folder / "state");
  // Read before the thread exists, so the unit is known without a first Reload.
  s->read_unit();
  // From here on a failed start is cleaned up by the destructor, which copes with a context, a
  // loop and a socket that were never made.
  std::unique_ptr<FakeSystemd> fake(new FakeSystemd(std::move(s)));
  auto& st = *fake->state_;
  st.notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string path = (st.folder / "notify").string();
  // The size plus 1 takes the closing zero along. The path is always 34 characters long, so it
  // fits in sun_path.
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (st.notify_fd < 0 || ::bind(st.notify_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::fail(base::Error::last_os("bind").context("the notify socket"));
  }
  // The service may run as any user.
  std::filesystem::permissions(st.folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                              std::filesystem::perms::group_exec);
  st.context = g_main_context_new();
  st.loop = g_main_loop_new(st.context, FALSE);
  auto served = dbus_testing::start_serving(st.thread, "the fake systemd",
                                            [&st](std::promise<base::Result<void>>& ready) { st.serve(ready); });
  if (!served) return std::unexpected(std::move(served).error());
  return fake;
}

FakeSystemd::FakeSystemd(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeSystemd::~FakeSystemd() {
  auto& s = *state_;
  if (s.context != nullptr) {
    // After the join nothing else uses the state, so the child is read below without a lock.
    dbus_testing::quit_and_join(s.context, s.loop, s.thread);
  }
  // The loop has stopped: the child is no longer watched.
  if (s.child != 0) {
    ::kill(s.child, SIGKILL);
    // Collects the killed child so that it doesn't stay a zombie. The folder goes after this, when
    // the service can no longer write to it.
    int status = 0;
    ::waitpid(s.child, &status, 0);
  }
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
  if (s.notify_fd >= 0) ::close(s.notify_fd);
  std::error_code ec;
  // With an error code the removal reports a failure instead of throwing out of the destructor.
  if (!s.folder.empty()) std::filesystem::remove_all(s.folder, ec);
}

std::vector<std::string> FakeSystemd::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool FakeSystemd::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The records are never cleared, so a line recorded before the call counts at once, and waiting
  // for a second equal line returns with the first.
  return state_->changed.wait_for(lock, limit, [&] {
    return std::find(state_->records.begin(), state_->records.end(), line) != state_->records.end();
  });
}

std::string FakeSystemd::active_state() const { return state_->active_state(); }

// The same path that the child gets as NOTIFY_SOCKET. The folder doesn't change after start(), so
// no lock is needed.
std::filesystem::path FakeSystemd::notify_socket() const { return state_->folder / "notify"; }

}  // namespace quillet::platform::systemd::testing
