#include "quillet/platform/linux/logind/testing/fake_logind.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quillet/platform/linux/dbus_testing/private_bus.hpp"

namespace quillet::platform::logind::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='h' direction='out'/>
    </method>
    <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>
  </interface>
  <interface name='org.freedesktop.login1.Seat'>
    <property name='ActiveSession' type='(so)' access='read'/>
  </interface>
  <interface name='org.freedesktop.login1.Session'>
    <method name='Lock'/>
    <property name='LockedHint' type='b' access='read'/>
  </interface>
</node>)";

constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session/";
constexpr const char* kDenied = "org.freedesktop.DBus.Error.AccessDenied";

// A bus that lets anyone own any name and call anything.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>quillet-test</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

struct FakeLogind::State {
  FakeLogindOptions options;
  std::unique_ptr<dbus_testing::PrivateBus> bus;
  std::string address;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> records;      // guarded by mutex
  int open_inhibitors = 0;               // guarded by mutex
  std::map<std::string, bool> locked{{"c1", false}, {"c2", false}};  // guarded by mutex

  void record(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      records.push_back(line);
    }
    changed.notify_all();
    if (options.on_record) options.on_record(line);
  }

  void serve(std::promise<base::Result<void>>& ready);
  void set_locked(const std::string& session) {
    std::lock_guard lock(mutex);
    locked[session] = true;
  }
};

namespace {

using State = FakeLogind::State;

struct Inhibitor {
  State* state;
  std::string what;
  int fd;
};

gboolean on_inhibitor_closed(gint, GIOCondition, gpointer data) {
  auto* inhibitor = static_cast<Inhibitor*>(data);
  {
    std::lock_guard lock(inhibitor->state->mutex);
    --inhibitor->state->open_inhibitors;
  }
  inhibitor->state->record("closed " + inhibitor->what);
  return G_SOURCE_REMOVE;
}

void drop_inhibitor(gpointer data) {
  auto* inhibitor = static_cast<Inhibitor*>(data);
  ::close(inhibitor->fd);
  delete inhibitor;
}

void inhibit(State& s, GVariant* args, GDBusMethodInvocation* invocation) {
  const gchar *what, *who, *why, *mode;
  g_variant_get(args, "(&s&s&s&s)", &what, &who, &why, &mode);
  s.record(fmt::format("Inhibit {}|{}|{}|{}", what, who, why, mode));
  if (s.options.deny.contains(what)) {
    g_dbus_method_invocation_return_dbus_error(invocation, kDenied, "Permission denied");
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(list, fds[1], nullptr);
  ::close(fds[1]);
  {
    std::lock_guard lock(s.mutex);
    ++s.open_inhibitors;
  }
  GSource* watch = g_unix_fd_source_new(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_callback(watch, G_SOURCE_FUNC(on_inhibitor_closed), new Inhibitor{&s, what, fds[0]}, drop_inhibitor);
  g_source_attach(watch, s.context);
  g_source_unref(watch);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

gboolean lock_shows(gpointer data) {
  auto* pair = static_cast<std::pair<State*, std::string>*>(data);
  pair->first->set_locked(pair->second);
  return G_SOURCE_REMOVE;
}

void lock_session(State& s, const std::string& session, GDBusMethodInvocation* invocation) {
  s.record("Lock " + session);
  if (s.options.deny.contains("Lock")) {
    g_dbus_method_invocation_return_dbus_error(invocation, kDenied, "Permission denied");
    return;
  }
  if (s.options.locked_after) {
    GSource* later = g_timeout_source_new(static_cast<guint>(s.options.locked_after->count()));
    g_source_set_callback(later, lock_shows, new std::pair<State*, std::string>(&s, session),
                          [](gpointer p) { delete static_cast<std::pair<State*, std::string>*>(p); });
    g_source_attach(later, s.context);
    g_source_unref(later);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = *static_cast<State*>(data);
  const std::string name = method;
  if (name == "Inhibit") {
    inhibit(s, args, invocation);
  } else if (name == "GetSessionByPID") {
    guint32 pid = 0;
    g_variant_get(args, "(u)", &pid);
    s.record(fmt::format("GetSessionByPID {}", pid));
    if (!s.options.session_for_pid) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                 "PID does not belong to any known session");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/login1/session/c1"));
  } else if (name == "Lock") {
    lock_session(s, std::string(path).substr(std::string_view(kSessionPrefix).size()), invocation);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (std::string_view(property) == "ActiveSession") {
    return g_variant_new("(so)", "c2", "/org/freedesktop/login1/session/c2");
  }
  std::lock_guard lock(s.mutex);
  return g_variant_new_boolean(s.locked[std::string(path).substr(std::string_view(kSessionPrefix).size())]);
}

const GDBusInterfaceVTable kVTable{on_call, on_get, nullptr, {}};

base::Result<void> own_objects(State& s, GDBusConnection* c) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) return base::fail("{}", error->message);
  const std::pair<const char*, const char*> objects[] = {
      {"/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
      {"/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat"},
      {"/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session"},
      {"/org/freedesktop/login1/session/c2", "org.freedesktop.login1.Session"},
  };
  for (const auto& [path, interface] : objects) {
    if (g_dbus_connection_register_object(c, path, g_dbus_node_info_lookup_interface(node, interface), &kVTable, &s,
                                          nullptr, &error) == 0) {
      g_dbus_node_info_unref(node);
      return base::fail("register {}: {}", path, error->message);
    }
  }
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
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
  auto owned = own_objects(*this, c);
  const bool ok = owned.has_value();
  ready.set_value(std::move(owned));
  if (ok) g_main_loop_run(loop);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  g_main_context_pop_thread_default(context);
}

base::Result<std::unique_ptr<FakeLogind>> FakeLogind::start(FakeLogindOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  std::unique_ptr<FakeLogind> fake(new FakeLogind(std::move(s)));
  auto& st = *fake->state_;
  auto bus = dbus_testing::PrivateBus::start(kBusConfig);
  if (!bus) return std::unexpected(std::move(bus).error());
  st.bus = std::move(*bus);
  st.address = st.bus->address();

  st.context = g_main_context_new();
  st.loop = g_main_loop_new(st.context, FALSE);
  auto served = dbus_testing::start_serving(st.thread, "the fake logind",
                                            [&st](std::promise<base::Result<void>>& ready) { st.serve(ready); });
  if (!served) return std::unexpected(std::move(served).error());
  return fake;
}

FakeLogind::FakeLogind(std::unique_ptr<State> state) : state_(std::move(state)) {}

FakeLogind::~FakeLogind() {
  auto& s = *state_;
  dbus_testing::quit_and_join(s.context, s.loop, s.thread);
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
}

const std::string& FakeLogind::address() const { return state_->address; }

std::vector<std::string> FakeLogind::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool FakeLogind::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return std::find(state_->records.begin(), state_->records.end(), line) != state_->records.end();
  });
}

int FakeLogind::open_inhibitors() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_inhibitors;
}

}  // namespace quillet::platform::logind::testing
