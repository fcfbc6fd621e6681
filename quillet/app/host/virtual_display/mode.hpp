// A display mode of the virtual display.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillet::host::virtual_display {

struct Mode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hz = 0;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// What the virtual display shows until a local display tells otherwise.
inline constexpr Mode kDefaultMode{1920, 1080, 60};

// "Mode { width: 1920, height: 1080, hz: 60 }", as logs show it.
[[nodiscard]] inline std::string mode_text(Mode m) {
  return fmt::format("Mode {{ width: {}, height: {}, hz: {} }}", m.width, m.height, m.hz);
}

}  // namespace quillet::host::virtual_display
