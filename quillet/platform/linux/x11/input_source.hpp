// Injected input told from the local user's. XTest's events carry no mark
// of ours, so they are known by their source: the slave device the server
// gives XTest (its XInput property "XTEST Device") is the injector's, every
// other keyboard and pointer is local.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include "quillet/base/error.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {

// The XTest slave devices of the server, by device id.
[[nodiscard]] std::set<int> xtest_devices(Display* d);

// Watches the root window for key presses and button presses of every
// device (raw events, seen whichever window has the focus or a grab).
class LocalInputWatch {
 public:
  // `display` like ":1"; empty for $DISPLAY.
  [[nodiscard]] static base::Result<LocalInputWatch> open(std::string_view display);
  LocalInputWatch(LocalInputWatch&&) noexcept = default;

  // True once a local key press or click came within `timeout`; false when
  // none did (injected input and key releases count nothing).
  [[nodiscard]] base::Result<bool> wait_local_input(std::chrono::milliseconds timeout);
  // The connection's socket, for a caller that also waits on other things.
  [[nodiscard]] int fd() const { return ConnectionNumber(connection_.display()); }

 private:
  LocalInputWatch(Connection c, int opcode);
  Connection connection_;
  int opcode_;
  std::set<int> injected_;  // the XTest devices, read again when devices change
};

}  // namespace quillet::platform::x11
