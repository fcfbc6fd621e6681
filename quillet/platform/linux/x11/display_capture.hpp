// The displays of an X server for the shared capture: RandR 1.5 monitors in
// display order, each captured through a shared-memory image of the root
// window that is taken again when Damage reports a change inside it.
#pragma once

#include <string>

#include "quillet/app/host/capture/display_backend.hpp"

namespace quillet::platform::x11 {

class X11DisplayBackend final : public capture::DisplayBackend {
 public:
  // `display_name` like ":1"; empty for $DISPLAY.
  explicit X11DisplayBackend(std::string display_name = {}) : display_name_(std::move(display_name)) {}

  [[nodiscard]] base::Result<std::vector<capture::OutputEntry>> list_outputs() override;
  [[nodiscard]] base::Result<std::unique_ptr<capture::Duplication>> open(std::uint8_t screen) override;

 private:
  std::string display_name_;
};

}  // namespace quillet::platform::x11
