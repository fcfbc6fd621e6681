// A private connection to the system bus and the calls logind answers. Each
// call waits at most 5 s. The connection is ours alone: the shared one GLib
// hands out ends the process when the bus goes away.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::platform::logind {

inline constexpr int kCallTimeoutMs = 5000;
inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
inline constexpr const char* kSeat0Path = "/org/freedesktop/login1/seat/seat0";
inline constexpr const char* kNoSessionForPid = "org.freedesktop.login1.NoSessionForPID";

// The D-Bus name of an error the peer answered with, found again with
// `Error::find`.
struct BusErrorName {
  std::string name;
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

class Bus {
 public:
  // `address` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
  // standard socket).
  [[nodiscard]] static base::Result<std::unique_ptr<Bus>> connect(const std::string& address = {});
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls `method` of logind with `args` (a floating tuple, taken); the
  // reply's tuple of type `reply_type`. With `fd`, the reply's first
  // descriptor is handed over there.
  [[nodiscard]] base::Result<Variant> call(const char* path, const char* interface, const char* method,
                                           GVariant* args, const char* reply_type, int* fd = nullptr);
  // A property of a logind object, unwrapped.
  [[nodiscard]] base::Result<Variant> property(const char* path, const char* interface, const char* name);

 private:
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  GDBusConnection* connection_;
};

// A GError as an error value, with the peer's error name when it has one;
// the GError is freed.
[[nodiscard]] base::Error bus_error(GError* error);

}  // namespace quillet::platform::logind
