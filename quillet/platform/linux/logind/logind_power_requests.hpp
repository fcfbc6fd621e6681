// The host's keep-awake request on logind: the system request is a "sleep"
// inhibitor, the display request an "idle" inhibitor with the X server's
// screen saver suspended (logind's idle doesn't reach the X server, which
// would blank a display that a controller only watches). Each inhibitor
// lasts while its descriptor is open.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "quillet/app/host/power/power_hold.hpp"

namespace quillet::platform::x11 {
class ScreenSaverSuspension;
}

namespace quillet::platform::logind {

class Bus;

inline constexpr const char* kInhibitWho = "Quillet";
inline constexpr const char* kInhibitWhy = "Quillet: a remote session is active";

struct LogindPlaces {
  std::string bus_address;  // empty: the system bus
  std::string x_display;    // empty: $DISPLAY
};

class LogindPowerRequests final : public host::power::PowerRequests {
 public:
  explicit LogindPowerRequests(LogindPlaces places = {});
  ~LogindPowerRequests() override;

  [[nodiscard]] base::Result<void> create() override;
  [[nodiscard]] base::Result<void> set(host::power::PowerRequestType type) override;
  void clear(host::power::PowerRequestType type) override;
  void close() override;
  void wake_display() override;

 private:
  const LogindPlaces places_;
  // PowerHold calls one at a time, under its own lock.
  std::unique_ptr<Bus> bus_;
  std::array<int, 2> inhibitors_{-1, -1};  // by PowerRequestType
  std::unique_ptr<x11::ScreenSaverSuspension> screen_saver_;
};

}  // namespace quillet::platform::logind
