// Moves the calling thread to the desktop that currently receives input,
// where a system shows several (the user's, the sign-in screen, an elevation
// prompt). Every thread that injects input or works on the screen calls it
// before its work; it never fails towards the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::input {

class InputDesktops {
 public:
  using Handle = std::uintptr_t;
  virtual ~InputDesktops() = default;
  [[nodiscard]] virtual std::optional<Handle> open_input_desktop() = 0;
  [[nodiscard]] virtual Handle thread_desktop() = 0;
  [[nodiscard]] virtual std::optional<std::string> name(Handle desktop) = 0;
  [[nodiscard]] virtual base::Result<void> set_thread_desktop(Handle desktop) = 0;
  virtual void close(Handle desktop) = 0;
};

// The desktop a thread last moved itself to; the next successful switch
// closes it.
struct DesktopSlot {
  std::optional<InputDesktops::Handle> attached;
};

void switch_to_input_desktop(InputDesktops& desktops, DesktopSlot& slot);
// The calling thread on this system's desktops, with a slot of its own.
void switch_to_input_desktop();

}  // namespace quillet::input
