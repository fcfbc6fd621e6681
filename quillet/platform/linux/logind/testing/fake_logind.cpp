/*
 * Plays logind for tests on a private message bus, so clients run their real D-Bus code against
 * it. A thread of its own connects, exports the manager, seat0 and the sessions, takes logind's
 * name and then runs a GLib loop that answers calls and property reads. Tests steer it with text
 * lines, which are carried over to that thread, and look at what was asked through a list of
 * records. The state both sides touch is under one mutex, and the condition variable tells waiting
 * tests of a new record.
 */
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
#include <sstream>
#include <thread>

#include "quillet/platform/linux/dbus_testing/private_bus.hpp"
#include "quillet/platform/linux/logind/bus.hpp"

namespace quillet::platform::logind::testing {
namespace {

using namespace std::chrono_literals;

// GDBus checks calls against this XML before the handlers run: a method or property not listed
// here, or arguments of another type, never reach them. That is why on_call unpacks its arguments
// unchecked and on_get can answer its last property without a test. A new member needs an entry
// here as well as a branch there.
constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='Inhibit'>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/>
      <arg type='h' direction='out'/>
    </method>
    <method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>
    <signal name='SessionNew'><arg type='s'/><arg type='o'/></signal>
    <signal name='SessionRemoved'><arg type='s'/><arg type='o'/></signal>
  </interface>
  <interface name='org.freedesktop.login1.Seat'>
    <property name='ActiveSession' type='(so)' access='read'/>
  </interface>
  <interface name='org.freedesktop.login1.Session'>
    <method name='Lock'/>
    <property name='LockedHint' type='b' access='read'/>
    <property name='Id' type='s' access='read'/>
    <property name='Type' type='s' access='read'/>
    <property name='Class' type='s' access='read'/>
    <property name='Remote' type='b' access='read'/>
    <property name='Display' type='s' access='read'/>
    <property name='Leader' type='u' access='read'/>
    <property name='User' type='(uo)' access='read'/>
  </interface>
  <interface name='org.freedesktop.login1.User'>
    <property name='UID' type='u' access='read'/>
    <property name='Name' type='s' access='read'/>
    <property name='RuntimePath' type='s' access='read'/>
  </interface>
</node>)";

// This prefix ends in a slash and the user prefix doesn't, as a user's path goes on with "/_" and
// the uid.
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session/";
constexpr const char* kUserPrefix = "/org/freedesktop/login1/user";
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

// Shared by the test's threads and the fake's own. It must outlive that thread, because the
// handlers, timers and inhibitor watches all hold plain pointers to it.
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
  // What the sessions and users are; the rest is on the fake's thread only.
  struct Session {
    std::uint32_t uid = 0;
    std::string type, session_class, display;
    std::uint32_t leader = 0;
    bool locked = false;
    // GDBus's id for the exported object, needed to take it off the bus again; a session that is
    // replaced must carry it over.
    guint registration = 0;
  };
  struct User {
    std::string name, runtime_path;
    guint registration = 0;
  };
  std::map<std::string, Session> sessions;        // guarded by mutex
  std::map<std::uint32_t, User> users;            // guarded by mutex
  // Overrides by pid; a pid not listed here gets options.pid_session.
  std::map<std::uint32_t, std::string> pids;      // guarded by mutex
  // One of the two sessions own_objects exports, and not the one tests expect for their own
  // process, so a lock that went through seat0 can be told from a direct one.
  std::string active = "c2";                      // guarded by mutex
  GDBusConnection* connection = nullptr;          // the fake's thread only
  GDBusNodeInfo* node = nullptr;                  // the fake's thread only

  // Takes the mutex itself, so a caller must not hold it. The on_record callback runs after the
  // unlock, on the calling thread, and can therefore read the records without a deadlock.
  void record(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      records.push_back(line);
    }
    changed.notify_all();
    if (options.on_record) options.on_record(line);
  }

  void serve(std::promise<base::Result<void>>& ready);
  // A session that was removed before its lock timer fired is simply not found, and nothing
  // happens.
  void set_locked(const std::string& session) {
    std::lock_guard lock(mutex);
    if (auto it = sessions.find(session); it != sessions.end()) it->second.locked = true;
  }
  // On the fake's thread: a line of the change language (see the header).
  base::Result<void> change(const std::string& line);
  base::Result<void> add_session(const std::string& id, Session session);
  void emit(const char* path, const char* interface, const char* member, GVariant* args);
};

namespace {

using State = FakeLogind::State;

// Belongs to the watch on one inhibitor's pipe. `fd` is the read end, which the fake keeps; the
// client holds the write end.
struct Inhibitor {
  State* state;
  std::string what;
  int fd;
};

// Runs when the last copy of the write end is closed, which is how a client lets go of an
// inhibitor. The count goes down before the record is made, so a test that has seen "closed idle"
// also sees the lower count. Removing the source then runs drop_inhibitor.
gboolean on_inhibitor_closed(gint, GIOCondition, gpointer data) {
  auto* inhibitor = static_cast<Inhibitor*>(data);
  {
    std::lock_guard lock(inhibitor->state->mutex);
    --inhibitor->state->open_inhibitors;
  }
  inhibitor->state->record("closed " + inhibitor->what);
  return G_SOURCE_REMOVE;
}

// The source's destroy notify. It runs after the hang-up, and also when the context goes while a
// client still holds its inhibitor, so the read end is closed and the struct freed either way.
void drop_inhibitor(gpointer data) {
  auto* inhibitor = static_cast<Inhibitor*>(data);
  ::close(inhibitor->fd);
  delete inhibitor;
}

void inhibit(State& s, GVariant* args, GDBusMethodInvocation* invocation) {
  const gchar *what, *who, *why, *mode;
  g_variant_get(args, "(&s&s&s&s)", &what, &who, &why, &mode);
  // Recorded before the denial check, so a test sees refused requests too.
  s.record(fmt::format("Inhibit {}|{}|{}|{}", what, who, why, mode));
  // `what` is compared as a whole: denying "sleep" doesn't refuse a request for "sleep:idle".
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
  // The list keeps a duplicate of the write end, so the fake's own copy is closed right after. If
  // it stayed open, the pipe would never hang up and no release would be noticed.
  const int index = g_unix_fd_list_append(list, fds[1], nullptr);
  ::close(fds[1]);
  {
    std::lock_guard lock(s.mutex);
    // Counted before the reply goes out, so a client that has its descriptor never finds the count
    // still without it.
    ++s.open_inhibitors;
  }
  // Nothing is ever written to the pipe, so only its end is watched for.
  GSource* watch = g_unix_fd_source_new(fds[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_callback(watch, G_SOURCE_FUNC(on_inhibitor_closed), new Inhibitor{&s, what, fds[0]}, drop_inhibitor);
  g_source_attach(watch, s.context);
  // The context holds its own reference once the source is attached.
  g_source_unref(watch);
  // An "h" value is an index into the descriptor list sent along, not a descriptor number; with
  // one descriptor in the list it is 0.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

// A timer that fires once; the pair it was given is freed by the source's destroy notify.
gboolean lock_shows(gpointer data) {
  auto* pair = static_cast<std::pair<State*, std::string>*>(data);
  pair->first->set_locked(pair->second);
  return G_SOURCE_REMOVE;
}

// Answers the call without waiting for the lock to show, so LockedHint turns true some time after
// the client has its reply. A denied request is recorded but starts no timer.
void lock_session(State& s, const std::string& session, GDBusMethodInvocation* invocation) {
  s.record("Lock " + session);
  if (s.options.deny.contains("Lock")) {
    g_dbus_method_invocation_return_dbus_error(invocation, kDenied, "Permission denied");
    return;
  }
  // Without a value no timer is set: the request succeeds and the session stays unlocked, like a
  // desktop whose locker ignores it.
  if (s.options.locked_after) {
    GSource* later = g_timeout_source_new(static_cast<guint>(s.options.locked_after->count()));
    g_source_set_callback(later, lock_shows, new std::pair<State*, std::string>(&s, session),
                          [](gpointer p) { delete static_cast<std::pair<State*, std::string>*>(p); });
    // Attached to the fake's own context, so the timer fires on its thread; the default context
    // isn't run here.
    g_source_attach(later, s.context);
    g_source_unref(later);
  }
  // A null value is sent as the empty reply "()".
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// One handler for every exported object, run on the fake's thread. Each branch must answer the
// invocation exactly once, or the client waits until its call times out.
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
    // The lookup is already recorded here, so a test can see that it was tried before the client
    // fell back to seat0.
    if (!s.options.session_for_pid) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                 "PID does not belong to any known session");
      return;
    }
    std::string session;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.pids.find(pid);
      session = it != s.pids.end() ? it->second : s.options.pid_session;
    }
    // The id goes into the path unescaped, which fits ids such as "c1" that logind wouldn't escape
    // either.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", (std::string(kSessionPrefix) + session).c_str()));
  } else if (name == "Lock") {
    // What follows the prefix is the id: "/org/freedesktop/login1/session/c1" gives "c1".
    lock_session(s, std::string(path).substr(std::string_view(kSessionPrefix).size()), invocation);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// Answers property reads for seat0, the users and the sessions, told apart by property name and
// path. The mutex is held to the end because the references below point into the maps. Each value
// returned is new and goes over to GDBus.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto& s = *static_cast<State*>(data);
  const std::string_view name = property;
  std::lock_guard lock(s.mutex);
  if (name == "ActiveSession") {
    // With no active session this is ("", "/"), since an object path can't be empty.
    const std::string p = s.active.empty() ? "/" : kSessionPrefix + s.active;
    return g_variant_new("(so)", s.active.c_str(), p.c_str());
  }
  const std::string_view where = path;
  if (where.starts_with(kUserPrefix)) {
    // The 2 skips "/_": "/org/freedesktop/login1/user/_65534" gives 65534.
    const auto uid = static_cast<std::uint32_t>(std::stoul(std::string(where.substr(std::string_view(kUserPrefix).size() + 2))));
    const State::User& u = s.users[uid];
    if (name == "UID") return g_variant_new_uint32(uid);
    if (name == "Name") return g_variant_new_string(u.name.c_str());
    return g_variant_new_string(u.runtime_path.c_str());
  }
  const std::string id(where.substr(std::string_view(kSessionPrefix).size()));
  const State::Session& session = s.sessions[id];
  if (name == "LockedHint") return g_variant_new_boolean(session.locked);
  if (name == "Id") return g_variant_new_string(id.c_str());
  if (name == "Type") return g_variant_new_string(session.type.c_str());
  if (name == "Class") return g_variant_new_string(session.session_class.c_str());
  if (name == "Remote") return g_variant_new_boolean(FALSE);
  if (name == "Display") return g_variant_new_string(session.display.c_str());
  if (name == "Leader") return g_variant_new_uint32(session.leader);
  // Only "User" is left by now. Its path must be built just as the user line of change() builds
  // it, or clients that follow it find no object.
  return g_variant_new("(uo)", session.uid, fmt::format("{}/_{}", kUserPrefix, session.uid).c_str());
}

// There is no setter, as each property in the XML is read-only.
const GDBusInterfaceVTable kVTable{on_call, on_get, nullptr, {}};

// Exports everything first and asks for the name last, so a client that finds the name on the bus
// also finds the objects behind it. It runs on the fake's thread with its context as the thread's
// default, which is where GDBus then delivers the calls.
base::Result<void> own_objects(State& s, GDBusConnection* c) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) return base::fail("{}", error->message);
  const std::pair<const char*, const char*> objects[] = {
      {"/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
      {"/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat"},
  };
  for (const auto& [path, interface] : objects) {
    if (g_dbus_connection_register_object(c, path, g_dbus_node_info_lookup_interface(node, interface), &kVTable, &s,
                                          nullptr, &error) == 0) {
      g_dbus_node_info_unref(node);
      return base::fail("register {}: {}", path, error->message);
    }
  }
  // Both are set before the sessions are added, because add_session uses them. From here on
  // serve() releases the node, so the error paths below don't.
  s.node = node;
  s.connection = c;
  for (const char* id : {"c1", "c2"}) {
    if (auto made = s.add_session(id, {}); !made) return made;
  }
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) return base::fail("RequestName: {}", error->message);
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // In D-Bus, 1 means the caller now owns the name. With any other answer clients wouldn't reach
  // this fake, so the start fails.
  if (answer != 1) return base::fail("RequestName answered {}", answer);
  return {};
}

}  // namespace

base::Result<void> State::add_session(const std::string& id, Session session) {
  const std::string path = kSessionPrefix + id;
  GError* error = nullptr;
  std::lock_guard lock(mutex);
  // An object is already exported at this path, and a second registration there would fail, so
  // only the data is swapped. All fields are replaced, which also sets `locked` back to false.
  if (auto old = sessions.find(id); old != sessions.end()) {
    // A session line for one that exists changes its properties.
    session.registration = old->second.registration;
    old->second = std::move(session);
    return {};
  }
  session.registration = g_dbus_connection_register_object(
      connection, path.c_str(), g_dbus_node_info_lookup_interface(node, kSessionInterface), &kVTable, this, nullptr,
      &error);
  // GDBus's ids are never 0, so 0 tells that the registration failed; the session is then not
  // added to the map.
  if (session.registration == 0) return base::fail("register {}: {}", path, error->message);
  sessions.emplace(id, std::move(session));
  return {};
}

// Without a destination the signal goes to every client whose match rules fit. The call takes over
// a freshly made `args`, so callers don't release it.
void State::emit(const char* path, const char* interface, const char* member, GVariant* args) {
  g_dbus_connection_emit_signal(connection, nullptr, path, interface, member, args, nullptr);
}

// Carries out one line of words split at white space, such as "activate c1". Changes are stored
// before their signal is sent, so a client that reads again on the signal gets the new state.
// Words after the expected ones are ignored.
base::Result<void> State::change(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "session") {
    std::string id;
    Session session;
    // `>>` can't read an empty word, which is why a missing display needs the "-" below.
    if (!(in >> id >> session.uid >> session.type >> session.session_class >> session.display >> session.leader)) {
      return base::fail("usage: session ID UID TYPE CLASS DISPLAY LEADER");
    }
    // A session without a display is written "-".
    if (session.display == "-") session.display.clear();
    // Leaves on failure, so no SessionNew is sent for a session that couldn't be exported.
    QUILLET_TRY(add_session(id, std::move(session)));
    // Also sent when the line only changed a session that exists, so a watch wakes for that as
    // well.
    emit(kManagerPath, kManagerInterface, "SessionNew", g_variant_new("(so)", id.c_str(), (kSessionPrefix + id).c_str()));
    return {};
  }
  if (verb == "user") {
    std::uint32_t uid = 0;
    User user;
    if (!(in >> uid >> user.name >> user.runtime_path)) return base::fail("usage: user UID NAME RUNTIMEPATH");
    const std::string path = fmt::format("{}/_{}", kUserPrefix, uid);
    std::lock_guard lock(mutex);
    // Keeps the object already exported for this uid and replaces only its data. Unlike a session
    // line, a user line sends no signal.
    if (auto old = users.find(uid); old != users.end()) {
      user.registration = old->second.registration;
    } else {
      GError* error = nullptr;
      user.registration = g_dbus_connection_register_object(
          connection, path.c_str(), g_dbus_node_info_lookup_interface(node, "org.freedesktop.login1.User"), &kVTable,
          this, nullptr, &error);
      if (user.registration == 0) return base::fail("register {}: {}", path, error->message);
    }
    users[uid] = std::move(user);
    return {};
  }
  if (verb == "activate") {
    std::string id;
    if (!(in >> id)) return base::fail("usage: activate ID");
    {
      std::lock_guard lock(mutex);
      active = id;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "ActiveSession",
                          g_variant_new("(so)", id.c_str(), (kSessionPrefix + id).c_str()));
    // g_variant_new uses up the builder, and the null stands for an empty list of invalidated
    // properties.
    emit(kSeat0Path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", kSeatInterface, &changed, nullptr));
    return {};
  }
  if (verb == "remove") {
    std::string id;
    if (!(in >> id)) return base::fail("usage: remove ID");
    bool was_active = false;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(id);
      if (it == sessions.end()) return base::fail("no session {}", id);
      // Taken off the bus before the erase, which would lose the registration id.
      g_dbus_connection_unregister_object(connection, it->second.registration);
      sessions.erase(it);
      // Worked out under the lock, so that the session and seat0's reference to it disappear
      // together for a reader on another thread.
      was_active = active == id;
      if (was_active) active.clear();
    }
    // Removing the active session sends this signal and then PropertiesChanged, so one line can
    // wake a watch twice.
    emit(kManagerPath, kManagerInterface, "SessionRemoved",
         g_variant_new("(so)", id.c_str(), (kSessionPrefix + id).c_str()));
    if (was_active) {
      GVariantBuilder changed;
      g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&changed, "{sv}", "ActiveSession", g_variant_new("(so)", "", "/"));
      emit(kSeat0Path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
           g_variant_new("(sa{sv}as)", kSeatInterface, &changed, nullptr));
    }
    return {};
  }
  if (verb == "pid") {
    std::uint32_t pid = 0;
    std::string id;
    if (!(in >> pid >> id)) return base::fail("usage: pid PID ID");
    std::lock_guard lock(mutex);
    // A later line for the same pid replaces the earlier one. Nothing is sent, since clients ask
    // for this with GetSessionByPID.
    pids[pid] = id;
    return {};
  }
  return base::fail("unknown change '{}'", line);
}

// The body of the fake's thread. `ready` is set exactly once, with the error or with success,
// because the starting side needs the outcome before it goes on.
void State::serve(std::promise<base::Result<void>>& ready) {
  // Comes before the connection and the registrations, as GDBus delivers to the context that is
  // the thread's default when they are made. The pop has to happen on this same thread.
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
  // The bus going away must not end the whole test process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  auto owned = own_objects(*this, c);
  // Noted before `owned` is moved into the promise. A change sent between set_value and the loop's
  // start isn't lost: it waits in the context.
  const bool ok = owned.has_value();
  ready.set_value(std::move(owned));
  if (ok) g_main_loop_run(loop);
  // Reached once the loop is told to quit, and also directly when own_objects failed.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  // Still null when the XML or the first registrations failed.
  if (node != nullptr) g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context);
}

base::Result<std::unique_ptr<FakeLogind>> FakeLogind::start(FakeLogindOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  // Wrapped before anything can fail, so each early return below cleans up through the destructor.
  // State stays where it is on the heap, which keeps `st` valid for the thread.
  std::unique_ptr<FakeLogind> fake(new FakeLogind(std::move(s)));
  auto& st = *fake->state_;
  auto bus = dbus_testing::PrivateBus::start(kBusConfig);
  if (!bus) return std::unexpected(std::move(bus).error());
  st.bus = std::move(*bus);
  st.address = st.bus->address();

  // Made before the thread starts, because serve() uses both from its first steps.
  st.context = g_main_context_new();
  st.loop = g_main_loop_new(st.context, FALSE);
  auto served = dbus_testing::start_serving(st.thread, "the fake logind",
                                            [&st](std::promise<base::Result<void>>& ready) { st.serve(ready); });
  if (!served) return std::unexpected(std::move(served).error());
  return fake;
}

FakeLogind::FakeLogind(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The thread is joined first, as it uses the loop, the context and State until it ends. The null
// checks cover a start that failed before the two were made. Freeing the context also drops
// leftover timers and inhibitor watches.
FakeLogind::~FakeLogind() {
  auto& s = *state_;
  dbus_testing::quit_and_join(s.context, s.loop, s.thread);
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
}

const std::string& FakeLogind::address() const { return state_->address; }

// Runs the line on the fake's thread and waits for its result, so a change has been made and its
// signals sent when this returns.
base::Result<void> FakeLogind::change(const std::string& line) {
  struct Call {
    State* state;
    std::string line;
    std::promise<base::Result<void>> done;
  };
  // Lives on this stack and is handed over by address, so this function must not return before the
  // other thread is done with it.
  Call call{state_.get(), line, {}};
  auto future = call.done.get_future();
  g_main_context_invoke(
      state_->context,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        // The promise is set last: the waiting side may return at once, and `c` is gone then.
        c->done.set_value(c->state->change(c->line));
        return G_SOURCE_REMOVE;
      },
      &call);
  // A busy machine can leave the fake's thread unscheduled for seconds; only
  // a loop that is stuck takes a minute, and ends the test.
  if (future.wait_for(60s) != std::future_status::ready) {
    // The call still points here.
    std::abort();
  }
  return future.get();
}

// A copy, since the fake's thread may add records while the caller looks at them.
std::vector<std::string> FakeLogind::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Looks at all records so far, not just new ones: a line that is already there returns true at
// once, and a repeated line is satisfied by its first occurrence. Returns false when `limit`
// passes without it.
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
