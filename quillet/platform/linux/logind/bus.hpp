// A private connection to the system bus and the calls logind answers. Each
// call waits at most 5 s. The connection is ours alone: the shared one GLib
// hands out ends the process when the bus goes away.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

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
  // What the signal filter looks for.
  struct SignalWake {
    std::string path_prefix;
    std::vector<std::string> interfaces;
    int wake = -1;
  };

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
  // The same towards another service on this bus.
  [[nodiscard]] base::Result<Variant> call_to(const char* destination, const char* path, const char* interface,
                                              const char* method, GVariant* args, const char* reply_type,
                                              int* fd = nullptr);
  [[nodiscard]] base::Result<Variant> property_of(const char* destination, const char* path, const char* interface,
                                                  const char* name);
  // From now on every signal whose path starts with `path_prefix` and whose
  // interface is one of `interfaces` adds 1 to the eventfd `wake`, on the
  // connection's own thread; the bus is asked to send such signals with
  // `match_rules`. `wake` must outlive the bus.
  [[nodiscard]] base::Result<void> wake_on_signals(const std::vector<std::string>& match_rules,
                                                   std::string path_prefix, std::vector<std::string> interfaces,
                                                   int wake);
  // A property of a logind object, unwrapped.
  [[nodiscard]] base::Result<Variant> property(const char* path, const char* interface, const char* name);

 private:
  explicit Bus(GDBusConnection* connection) : connection_(connection) {}
  GDBusConnection* connection_;
  std::unique_ptr<SignalWake> signal_wake_;  // read by the filter on the connection's thread
  guint filter_ = 0;
};

// A GError as an error value, with the peer's error name when it has one;
// the GError is freed.
[[nodiscard]] base::Error bus_error(GError* error);

}  // namespace quillet::platform::logind
