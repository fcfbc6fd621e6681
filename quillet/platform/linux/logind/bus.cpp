#include "quillet/platform/linux/logind/bus.hpp"

#include <gio/gunixfdlist.h>

namespace quillet::platform::logind {

base::Error bus_error(GError* error) {
  if (error == nullptr) return base::Error("unknown D-Bus failure");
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
  if (where.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (system == nullptr) return base::fail(bus_error(error).context("can't find the system bus"));
    where = system;
    g_free(system);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return base::fail(bus_error(error).context("can't connect to the system bus"));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::unique_ptr<Bus>(new Bus(c));
}

Bus::~Bus() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

base::Result<Variant> Bus::call(const char* path, const char* interface, const char* method, GVariant* args,
                                const char* reply_type, int* fd) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_, kLogindName, path, interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, fd != nullptr ? &fds : nullptr, nullptr, &error);
  if (reply == nullptr) return base::fail(bus_error(error).context(method));
  Variant owned(reply);
  if (fd != nullptr) {
    // The list keeps its own copies and closes them when it goes.
    *fd = fds != nullptr && g_unix_fd_list_get_length(fds) > 0 ? g_unix_fd_list_get(fds, 0, &error) : -1;
    if (fds != nullptr) g_object_unref(fds);
    if (*fd < 0) {
      if (error != nullptr) return base::fail(bus_error(error).context(method));
      return base::fail("{}: the answer carries no descriptor", method);
    }
  }
  return owned;
}

base::Result<Variant> Bus::property(const char* path, const char* interface, const char* name) {
  auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
  if (!reply) return std::unexpected(std::move(reply).error().context(name));
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return Variant(value);
}

}  // namespace quillet::platform::logind
