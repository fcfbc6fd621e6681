// The displays of an X server for the shared capture: RandR 1.5 monitors in
// display order, each captured through a shared-memory image of the root
// window that is taken again when Damage reports a change inside it.
#pragma once

#include <chrono>
#include <string>

#include "quillet/app/host/capture/display_backend.hpp"

namespace quillet::platform::x11 {

// X programs draw a picture in several requests (Xlib splits a large image
// into pieces of 256 KiB), and the server serves other clients between them.
// A picture is taken once the drawing has paused for `quiet`, or `longest`
// after the first change when it never does; taken earlier, it would show
// half a drawing, and the rest would come as a frame of its own a moment
// later, a whole frame interval out of step with the pacing.
struct DrawingPause {
  base::Duration quiet = std::chrono::microseconds(1500);
  base::Duration longest = std::chrono::milliseconds(6);
};

class X11DisplayBackend final : public capture::DisplayBackend {
 public:
  // `display_name` like ":1"; empty for $DISPLAY.
  explicit X11DisplayBackend(std::string display_name = {}, DrawingPause pause = {})
      : display_name_(std::move(display_name)), pause_(pause) {}

  [[nodiscard]] base::Result<std::vector<capture::OutputEntry>> list_outputs() override;
  [[nodiscard]] base::Result<std::unique_ptr<capture::Duplication>> open(std::uint8_t screen) override;

 private:
  std::string display_name_;
  DrawingPause pause_;
};

}  // namespace quillet::platform::x11
