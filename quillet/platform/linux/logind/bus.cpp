/*
 * Opens a private D-Bus connection, makes blocking calls on it and turns GLib errors into error
 * values. The logind forms call and property pass through call_to and property_of, and each
 * request ends in call_to, which bounds the wait, has the reply's type checked and takes over a
 * descriptor. wake_on_signals installs a filter that runs on the connection's thread and only
 * writes to an eventfd, leaving the reaction to whoever waits on it. That filter shares
 * signal_wake_ with the bus object, so the data must not change while it is installed.
 */
#include "quillet/platform/linux/logind/bus.hpp"

#include <gio/gunixfdlist.h>
#include <sys/eventfd.h>

#include <string_view>

namespace quillet::platform::logind {

// Takes the GError over and frees it on both paths, so callers must not touch it afterwards. Null
// is accepted and gives a general message.
base::Error bus_error(GError* error) {
  if (error == nullptr) return base::Error("unknown D-Bus failure");
  // Only an error sent by the peer has a D-Bus name; a local failure goes on to the plain message
  // below. The name is read before the strip, which removes it from the message, and is then put
  // back in brackets at the end.
  if (gchar* name = g_dbus_error_get_remote_error(error)) {
    g_dbus_error_strip_remote_error(error);
    base::Error e = base::Error::typed(BusErrorName{name}, fmt::format("{} ({})", error->message, name));
    g_free(name);
    g_error_free(error);
    return e;
  }
  base::Error e(error->message);
  g_error_free(error);
  return e;
}

base::Result<std::unique_ptr<Bus>> Bus::connect(const std::string& address) {
  GError* error = nullptr;
  std::string where = address;
  // GLib's own string is copied into `where`, so it can be freed before connecting.
  if (where.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system == nullptr) return base::fail(bus_error(error).context("can't find the system bus"));
    where = system;
    g_free(system);
  }
  // Connecting by address doesn't say that a message bus is at the other end. The
  // MESSAGE_BUS_CONNECTION flag makes GLib register with the bus, without which calls to named
  // services can't be routed.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return base::fail(bus_error(error).context("can't connect to the system bus"));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  // The constructor is private, so std::make_unique can't be used here.
  return std::unique_ptr<Bus>(new Bus(c));
}

Bus::~Bus() {
  // Closed first: a filter may still run while it is being removed.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
  g_object_unref(connection_);
}

base::Result<Variant> Bus::call(const char* path, const char* interface, const char* method, GVariant* args,
                                const char* reply_type, int* fd) {
  return call_to(kLogindName, path, interface, method, args, reply_type, fd);
}

base::Result<Variant> Bus::call_to(const char* destination, const char* path, const char* interface,
                                   const char* method, GVariant* args, const char* reply_type, int* fd) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // NO_AUTO_START keeps the bus from launching a service that isn't running; the call fails
  // instead. A reply whose type isn't `reply_type` also comes back as an error, so callers can
  // unpack a reply without checking its shape.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, destination, path, interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, fd != nullptr ? &fds : nullptr, nullptr, &error);
  if (reply == nullptr) return base::fail(bus_error(error).context(method));
  // Owned from here on, so the error returns below release the reply too.
  Variant owned(reply);
  if (fd != nullptr) {
    // The list keeps its own copies and closes them when it goes.
    *fd = fds != nullptr && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, &error) : -1;
    if (fds != nullptr) g_object_unref(fds);
    // Either the descriptor couldn't be duplicated, and `error` says why, or the reply had none.
    // Success with `fd` given thus means an open descriptor, which the caller must close.
    if (*fd < 0) {
      if (error != nullptr) return base::fail(bus_error(error).context(method));
      return base::fail("{}: the answer carries no descriptor", method);
    }
  }
  return owned;
}

base::Result<Variant> Bus::property(const char* path, const char* interface, const char* name) {
  return property_of(kLogindName, path, interface, name);
}

base::Result<Variant> Bus::property_of(const char* destination, const char* path, const char* interface,
                                       const char* name) {
  auto reply = call_to(destination, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return std::unexpected(std::move(reply).error().context(name));
  GVariant* value = nullptr;
  // Get wraps the value in a variant inside a tuple. Unpacking "(v)" gives the inner value with a
  // reference of its own, so it outlives `reply`.
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

namespace {

// Sees all traffic of the connection, replies and outgoing messages included. It returns the
// message on each path because returning null would drop it, and a waiting call would miss its
// reply.
GDBusMessage* wake_filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  const auto* w = static_cast<const Bus::SignalWake*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* path = g_dbus_message_get_path(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (path == nullptr || interface == nullptr || !std::string_view(path).starts_with(w->path_prefix)) return message;
  for (const auto& i : w->interfaces) {
    if (i == interface) {
      (void)::eventfd_write(w->wake, 1);
      // One signal adds 1 at most, even if its interface is listed twice.
      break;
    }
  }
  return message;
}

}  // namespace

base::Result<void> Bus::wake_on_signals(const std::vector<std::string>& match_rules, std::string path_prefix,
                                        std::vector<std::string> interfaces, int wake) {
  // A second call would replace signal_wake_ while the installed filter may be reading it.
  if (filter_ != 0) return base::fail("this bus already wakes on signals");
  // Filled in before the filter is added, since the connection's thread may run the filter at
  // once.
  signal_wake_ = std::make_unique<SignalWake>(SignalWake{std::move(path_prefix), std::move(interfaces), wake});
  filter_ = g_dbus_connection_add_filter(connection_, wake_filter, signal_wake_.get(), nullptr);
  // The rules go out after the filter is in place, so the first signal they bring in already finds
  // it.
  for (const auto& rule : match_rules) {
    auto added = call_to("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         g_variant_new("(s)", rule.c_str()), "()");
    if (!added) return std::unexpected(std::move(added).error());
  }
  return {};
}

}  // namespace quillet::platform::logind
