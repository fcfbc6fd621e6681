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
#include "quillet/base/bytes.hpp"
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

// The pixel formats a display may deliver, by the numbers graphics devices
// give them. A display in HDR mode delivers linear half floats.
enum class PixelFormat : std::uint32_t { Rgba16Float = 10, Bgra8 = 87 };

// A changed picture of the display, valid until the next acquisition.
struct DesktopImage {
  ImageView image;
  // The display server's monotonic time in milliseconds (32 bits, wrapping)
  // at which the picture changed; none for the first picture of an opening.
  std::optional<std::uint32_t> present_ms;
  // Bgra8: `image` holds BGRA pixels; Rgba16Float: 8 bytes a pixel.
  PixelFormat format = PixelFormat::Bgra8;
  // When the copy of the picture began (the monotonic clock), where the
  // display server copies it on request; for the debug lines that time a
  // frame's way.
  std::optional<base::TimePoint> copy_started;
};

// Where the pointer is: the top left of its shape in this display's
// picture, and whether it shows on this display.
struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// How a pointer shape's bytes are laid out; other numbers read as Color.
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

// A pointer shape as the display delivers it, valid until the next
// acquisition. Monochrome: an AND mask then an XOR mask, 1 bit a pixel, most
// significant bit first, `height` counting both masks. Color: BGRA pixels
// with straight alpha. MaskedColor: BGR pixels whose fourth byte is a mask.
// Rows are `pitch` bytes apart.
struct RawPointerShape {
  PointerShapeType type = PointerShapeType::Color;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  ByteView data;
};

// What one acquisition brings: a new picture, a pointer update, a new
// pointer shape, or several of them.
struct AcquiredFrame {
  // None: only the pointer changed.
  std::optional<DesktopImage> image;
  // The pointer moved, appeared or left this display.
  std::optional<PointerPosition> pointer;
  std::optional<RawPointerShape> shape;
};

// A point of the desktop, in the coordinates of OutputEntry's edges.
struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One opening of one display, used by one thread.
class Duplication {
 public:
  virtual ~Duplication() = default;
  [[nodiscard]] virtual const OutputEntry& output() const = 0;
  // Waits up to `timeout` for a changed picture or pointer; the first call
  // after opening delivers the current picture, pointer and shape at once.
  // Nothing: neither changed. An error means this opening is lost (the
  // capture reopens).
  [[nodiscard]] virtual Result<std::optional<AcquiredFrame>> acquire_next_frame(base::Duration timeout) = 0;
  // Where the system's cursor shows on the desktop; none when it is hidden
  // or can't be found.
  [[nodiscard]] virtual std::optional<DesktopPoint> system_cursor() = 0;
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
