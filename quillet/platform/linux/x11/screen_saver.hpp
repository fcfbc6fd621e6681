// The X server's own screen saver and display blanking: held off while a
// controller only watches the screen (nobody types on the host, so the
// server would blank it), and reset once to turn a dark display on.
#pragma once

#include <memory>
#include <string_view>

#include "quillet/base/error.hpp"

namespace quillet::platform::x11 {

class Connection;

// Keeps the screen saver and blanking suspended on one connection of its
// own; the server lifts the suspension when the connection closes.
class ScreenSaverSuspension {
 public:
  // `display` like ":1"; empty for $DISPLAY.
  [[nodiscard]] static base::Result<std::unique_ptr<ScreenSaverSuspension>> start(std::string_view display);
  ~ScreenSaverSuspension();
  ScreenSaverSuspension(const ScreenSaverSuspension&) = delete;
  ScreenSaverSuspension& operator=(const ScreenSaverSuspension&) = delete;

 private:
  explicit ScreenSaverSuspension(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

// Turns a blanked display on and restarts its idle timer, on a short-lived
// connection.
[[nodiscard]] base::Result<void> wake_display(std::string_view display);

}  // namespace quillet::platform::x11
