// What the capture needs from the display server: the list of displays in
// display order, and per capture thread an opening of one display that
// delivers its changed pictures. The operating-system layer implements it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {

// One display as the display server lays it out on the desktop.
struct OutputEntry {
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  Rotation rotation = Rotation::None;

  friend bool operator==(const OutputEntry&, const OutputEntry&) = default;
};

// Display order, which display indexes refer to: the primary display first,
// then by left edge, then by top edge; ties keep the server's order.
inline void sort_outputs(std::vector<OutputEntry>& outputs) {
  std::ranges::stable_sort(outputs, [](const OutputEntry& a, const OutputEntry& b) {
    return std::tuple(!a.primary, a.left, a.top) < std::tuple(!b.primary, b.left, b.top);
  });
}

// Entry `screen` of a sorted list, or "display <screen> doesn't exist".
[[nodiscard]] inline Result<OutputEntry> pick_output(const std::vector<OutputEntry>& outputs,
                                                     std::uint8_t screen) {
  if (screen >= outputs.size()) return base::fail("display {} doesn't exist", screen);
  return outputs[screen];
}

// A changed picture of the display, valid until the next acquisition.
struct DesktopImage {
  ImageView image;
  // The display server's monotonic time in milliseconds (32 bits, wrapping)
  // at which the picture changed; none for the first picture of an opening.
  std::optional<std::uint32_t> present_ms;
};

// One opening of one display, used by one thread.
class Duplication {
 public:
  virtual ~Duplication() = default;
  [[nodiscard]] virtual const OutputEntry& output() const = 0;
  // Waits up to `timeout` for a changed picture; the first call after opening
  // delivers the current one at once. Nothing: the display did not change.
  // An error means this opening is lost (the capture reopens).
  [[nodiscard]] virtual Result<std::optional<DesktopImage>> acquire_next_image(base::Duration timeout) = 0;
};

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // The displays in display order.
  [[nodiscard]] virtual Result<std::vector<OutputEntry>> list_outputs() = 0;
  // Opens display `screen` of that list on a connection of its own.
  [[nodiscard]] virtual Result<std::unique_ptr<Duplication>> open(std::uint8_t screen) = 0;
};

// The display server this process shows.
[[nodiscard]] DisplayBackend& system_display_backend();

}  // namespace quillet::capture
