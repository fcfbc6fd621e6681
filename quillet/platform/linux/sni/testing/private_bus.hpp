// A session bus of a test's own: `dbus-daemon --session` on a socket in a
// fresh folder, ended with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::platform::sni::testing {

class PrivateBus {
 public:
  // Fails when dbus-daemon is missing or prints no address within 5 s.
  [[nodiscard]] static base::Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…,guid=…", for DBUS_SESSION_BUS_ADDRESS.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  pid_t daemon_ = 0;
  std::string folder_;
  std::string address_;
};

}  // namespace quillet::platform::sni::testing
