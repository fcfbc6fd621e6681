// The pointer's shape in its two forms: the raw `PointerShape` that is drawn
// into frames for subscribers who want the pointer in the picture, and the
// RGBA `CursorImage` that the controller gets, which draws the pointer itself.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/app/host/capture/display_backend.hpp"
#include "quillet/base/bytes.hpp"

namespace quillet::capture {

// Whether and how the pointer shows; the controller gets the number as is.
// Visible: on this display, or the system cursor shows on another one.
// InFrame: the system cursor shows inside this display while the display
// reports no pointer.
enum class CursorVisibility : std::uint32_t { Hidden = 0, Visible = 1, InFrame = 2 };

// Pointer shapes and images are at most this wide (and images this tall).
inline constexpr std::uint32_t kMaxCursorSide = 256;

// Shared and immutable once made.
struct PointerShape {
  enum class Kind : std::uint8_t {
    Monochrome,   // AND mask then XOR mask, `stride` bytes a mask row
    Color,        // packed RGBA rows, straight alpha
    MaskedColor,  // packed BGRA rows; the fourth byte is the mask
  };
  Kind kind = Kind::Color;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // of one mask, for Monochrome
  std::uint32_t stride = 0;  // bytes a mask row for Monochrome, else pixels a row
  Bytes data;
};

// Straight-alpha RGBA, rows without padding; shared and immutable once made.
struct CursorImage {
  Bytes rgba;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// The shape for drawing into frames; none when the data doesn't hold what
// the shape claims, or it is wider than kMaxCursorSide.
[[nodiscard]] std::shared_ptr<const PointerShape> make_pointer_shape(const RawPointerShape& raw);

// The picture for the controller; none when a side exceeds kMaxCursorSide or
// the data is short. Pixels that invert what lies beneath can't be shown as
// RGBA: they become black with a white outline where the shape is clear.
[[nodiscard]] std::shared_ptr<const CursorImage> make_cursor_image(const RawPointerShape& raw);

// Draws pixel (column, row) of `shape` onto one BGRA pixel; its fourth byte
// stays as it is.
void blend_cursor_pixel(const PointerShape& shape, std::uint32_t column, std::uint32_t row, std::uint8_t* dst);

}  // namespace quillet::capture
