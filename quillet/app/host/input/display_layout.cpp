/*
 * Asks a fresh X11 backend for its outputs and turns each into a DisplayInfo numbered by its place
 * in that listing; when the listing fails the result is empty.
 */
#include "quillet/app/host/input/display_layout.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "quillet/platform/linux/x11/display_capture.hpp"

namespace quillet::input {

std::vector<proto::DisplayInfo> display_layout(std::string_view display) {
  platform::x11::X11DisplayBackend backend{std::string(display)};
  auto outputs = backend.list_outputs();
  if (!outputs) return {};
  // Without a primary monitor the one at the desktop's origin counts as it.
  const bool any_primary = std::ranges::any_of(*outputs, [](const auto& o) { return o.primary; });
  std::vector<proto::DisplayInfo> displays;
  for (const auto& o : *outputs) {
    // The index has eight bits: after 256 entries, numbered 0 to 255, the next would wrap to 0, so
    // the rest are left out.
    if (displays.size() > std::numeric_limits<std::uint8_t>::max()) break;
    displays.push_back(proto::DisplayInfo{
        .index = static_cast<std::uint8_t>(displays.size()),
        .name = o.name,
        .x = o.left,
        .y = o.top,
        .width = o.width,
        .height = o.height,
        .primary = any_primary ? o.primary : o.left == 0 && o.top == 0,
    });
  }
  return displays;
}

}  // namespace quillet::input
