/*
 * Plays the StatusNotifierWatcher for an item under test. A thread with its own main context
 * connects to the bus, exports the watcher's object, takes its name and then runs a loop that
 * turns registrations and signals into lines. The test reads those lines and the last item's name
 * from its own thread, under a mutex. Its calls to the item go out on the same connection but
 * block the calling thread, not the loop. The destructor stops the loop and joins the thread
 * before it releases what the thread used.
 */
#include "quillet/platform/linux/sni/testing/test_watcher.hpp"

#include "quillet/platform/linux/dbus_testing/private_bus.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace quillet::platform::sni::testing {
namespace {

// GDBus checks calls against this description before the handlers run, so they needn't deal with
// unknown members or wrong argument types.
constexpr const char* kWatcherIntrospection = R"(<node>
  <interface name='org.kde.StatusNotifierWatcher'>
    <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
    <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
    <property name='ProtocolVersion' type='i' access='read'/>
  </interface>
</node>)";

// How long a call may wait for its answer (ms): a busy machine's item or
// bus can take many seconds; only one that never answers takes longer.
constexpr int kCallBound = 60000;

// Takes over the error: its text is copied before it is freed.
std::string take_message(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

// The context and the loop exist from the start, so the destructor can use them however far the
// thread got. The connection is written before the ready promise is set and read by other threads
// only after it.
struct TestWatcher::State {
  std::string address;
  std::function<void(const std::string&)> on_record;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;  // set by the thread before it is ready
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<std::string> records;  // guarded by mutex
  std::string item;                  // guarded by mutex

  void record(std::string line) {
    {
      std::lock_guard lock(mutex);
      records.push_back(line);
    }
    // Called without the lock, so the callback may itself use records(), count() or item().
    if (on_record) on_record(line);
  }

  void serve(std::promise<base::Result<void>>& ready);
};

namespace {

void on_watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<TestWatcher::State*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item may give its object path instead: the sender names it then.
    std::string name = service[0] == '/' ? sender : service;
    {
      // The name is stored before the line is recorded, so whoever sees "register …" already gets
      // that item from item().
      std::lock_guard lock(s->mutex);
      s->item = name;
    }
    s->record("register " + name);
  }
  // Both methods return nothing. A host's registration is answered too, but not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
  auto* s = static_cast<TestWatcher::State*>(data);
  const std::string_view n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  // Held until the return, as the array is built from the shared string's own characters.
  std::lock_guard lock(s->mutex);
  const gchar* items[] = {s->item.c_str(), nullptr};
  // The list holds the last item only: its length is 0 before a registration and 1 after.
  return g_variant_new_strv(items, s->item.empty() ? 0 : 1);
}

const GDBusInterfaceVTable kWatcherVTable = {on_watcher_method, on_watcher_property, nullptr, {}};

void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                    gpointer data) {
  static_cast<TestWatcher::State*>(data)->record(fmt::format("signal {}", signal));
}

// The object is exported and the signals are subscribed to before the name is requested: an item
// may register as soon as it sees the name, and has to find the object there.
base::Result<void> own_watcher(TestWatcher::State& s, GDBusConnection* c) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherIntrospection, &error);
  if (node == nullptr) return base::fail("watcher interface: {}", take_message(error));
  const guint id = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0],
                                                     &kWatcherVTable, &s, nullptr, &error);
  // The registration holds its own reference to the interface, so the node can go whether or not
  // it succeeded.
  g_dbus_node_info_unref(node);
  if (id == 0) return base::fail("export the watcher: {}", take_message(error));
  for (const char* interface : {"org.kde.StatusNotifierItem", "com.canonical.dbusmenu"}) {
    // No sender and no path are given, so signals of these two interfaces are recorded from any
    // connection on the bus, registered or not.
    g_dbus_connection_signal_subscribe(c, nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_item_signal, &s, nullptr);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      kCallBound, nullptr, &error);
  if (reply == nullptr) return base::fail("RequestName: {}", take_message(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Any answer but 1 is a failure; serve() then closes the connection without running the loop.
  if (answer != 1) return base::fail("RequestName answered {}", answer);
  return {};
}

}  // namespace

void TestWatcher::State::serve(std::promise<base::Result<void>>& ready) {
  // GDBus delivers calls and signals to the context that is the thread's default when they are
  // registered, so this comes before the connection and own_watcher().
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    ready.set_value(base::fail("connect to the test bus: {}", take_message(error)));
    g_main_context_pop_thread_default(context);
    return;
  }
  // The end of the test bus must not end the test process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  connection = c;
  auto owned = own_watcher(*this, c);
  const bool ok = owned.has_value();
  ready.set_value(std::move(owned));
  if (ok) g_main_loop_run(loop);
  // Closing gives up the bus name, which is how items learn that the watcher has gone. The object
  // itself is released by the destructor, after the join.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_main_context_pop_thread_default(context);
}

base::Result<std::unique_ptr<TestWatcher>> TestWatcher::start(const std::string& address,
                                                              std::function<void(const std::string&)> on_record) {
  auto s = std::make_unique<State>();
  s->address = address;
  s->on_record = std::move(on_record);
  // The state belongs to the watcher before the thread starts, so a failed start is cleaned up by
  // the destructor. It stays at the same place on the heap when the pointer is moved, and the
  // thread's reference to it stays good.
  std::unique_ptr<TestWatcher> watcher(new TestWatcher(std::move(s)));
  auto& st = *watcher->state_;
  auto served = dbus_testing::start_serving(st.thread, "the test watcher",
                                            [&st](std::promise<base::Result<void>>& ready) { st.serve(ready); });
  if (!served) return std::unexpected(std::move(served).error());
  return watcher;
}

TestWatcher::TestWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestWatcher::~TestWatcher() {
  auto& s = *state_;
  // The thread uses the loop, the context and the connection until it ends, so they are released
  // only after the join.
  dbus_testing::quit_and_join(s.context, s.loop, s.thread);
  if (s.connection != nullptr) g_object_unref(s.connection);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
}

std::vector<std::string> TestWatcher::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t TestWatcher::count(const std::string& line) const {
  std::lock_guard lock(state_->mutex);
  // Whole lines are compared: "signal New" doesn't count "signal NewIcon".
  return static_cast<std::size_t>(std::count(state_->records.begin(), state_->records.end(), line));
}

std::string TestWatcher::item() const {
  std::lock_guard lock(state_->mutex);
  return state_->item;
}

base::Result<Variant> TestWatcher::call_item(const char* path, const char* interface, const char* method,
                                             GVariant* args, const char* reply_type) {
  // The name is a copy, so the lock isn't held during the call and the watcher's thread can go on
  // recording.
  const std::string name = item();
  if (name.empty()) {
    // The arguments are used up on this path too: a call would have sunk their floating reference,
    // so here they are sunk and released.
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    return base::fail("no item registered");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(state_->connection, name.c_str(), path, interface, method, args,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallBound, nullptr, &error);
  if (reply == nullptr) return base::fail("{}: {}", method, take_message(error));
  return Variant(reply);
}

base::Result<Variant> TestWatcher::item_property(const char* name) {
  auto reply = call_item("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return std::unexpected(std::move(reply).error());
  GVariant* value = nullptr;
  // This takes the value out of its variant with a reference of its own, so it outlives the reply
  // and the caller gets, for example, the string itself.
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

}  // namespace quillet::platform::sni::testing
