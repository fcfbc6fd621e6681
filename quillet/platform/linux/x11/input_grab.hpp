// The local keyboards and mice shut out on an X server: every slave device
// but XTest's is grabbed (XInput 2) by a connection of ours, so its input
// reaches nobody else while XTest's still reaches the focused window. The
// grabs end with that connection, so a host that crashes never leaves the
// computer's keyboard and mouse dead. Local presses are read from raw
// events on a second connection, which a grab doesn't keep them from.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillet/app/host/virtual_display/block.hpp"
#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/input_source.hpp"

namespace quillet::platform::x11 {

class XInputGrab final : public host::virtual_display::InputBlock {
 public:
  // `display` like ":1"; empty for $DISPLAY.
  [[nodiscard]] static Result<std::unique_ptr<XInputGrab>> open(std::string_view display);
  ~XInputGrab() override;

  [[nodiscard]] std::vector<Failure> grab() override;
  // A release of a key or button that was held when the grab began is
  // swallowed with the rest; while the server still shows it down, it is
  // let go through XTest, so that it isn't left pressed for the desktop.
  [[nodiscard]] Result<bool> wait(std::chrono::milliseconds timeout) override;
  void ungrab() override;

 private:
  XInputGrab(Connection c, int opcode, LocalInputWatch watch);
  void handle_event(XEvent& e);

  Connection c_;
  int opcode_;
  LocalInputWatch watch_;
  std::map<int, std::string> grabbed_;  // device id, name
  bool devices_changed_ = true;
  bool failing_ = false;  // some device couldn't be grabbed last time
};

}  // namespace quillet::platform::x11
