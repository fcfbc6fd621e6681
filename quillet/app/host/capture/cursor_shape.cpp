/*
 * Checks a raw pointer shape against its own data and turns it into either a form for drawing into
 * frames or a straight-alpha picture. The two conversions are independent and do their own size
 * checks, so a shape can pass one and fail the other. blend_cursor_pixel checks nothing: it relies
 * on the layout that make_pointer_shape stored, above all on what stride means for each kind, so a
 * change of that layout must be made in both.
 */
#include "quillet/app/host/capture/cursor_shape.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillet::capture {
namespace {

// Bit 7 − (x mod 8) of byte `row_start + x / 8`: masks are most significant
// bit first.
bool mask_bit(const std::uint8_t* data, std::size_t row_start, std::uint32_t x) {
  // For x = 3 the shift is 7 − 3 = 4, so a row byte of 0x10 gives 1.
  return ((data[row_start + x / 8] >> (7 - x % 8)) & 1) != 0;
}

// The shape's rows packed, `width` × 4 bytes each.
Bytes pack_rows(const RawPointerShape& raw, std::uint32_t height) {
  const std::size_t row = std::size_t{raw.width} * 4;
  Bytes packed(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Only the pixels of a row are copied, which drops its padding: 32 pixels at pitch 144 take
    // 128 bytes, and row 1 moves from offset 144 to 128.
    std::memcpy(packed.data() + y * row, raw.data.data() + std::size_t{y} * raw.pitch, row);
  }
  return packed;
}

constexpr std::uint8_t kOpaque = 255;

void set_rgba(std::uint8_t* p, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// Pixels that invert what lies beneath become black, and every clear pixel
// beside one (left, right, above, below) white, so that they show on any
// background. Marked pixels are painted first, so the order in which they
// are visited doesn't matter.
void outline_inverted(Bytes& rgba, const std::vector<bool>& inverted, std::uint32_t width, std::uint32_t height) {
  for (std::size_t i = 0; i < inverted.size(); ++i) {
    if (inverted[i]) set_rgba(&rgba[i * 4], 0, 0, 0, kOpaque);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!inverted[std::size_t{y} * width + x]) continue;
      // The 1LL makes the sums signed 64-bit, so x = 0 gives −1, which the range check skips,
      // instead of wrapping to a huge column.
      const std::int64_t neighbours[4][2] = {{x - 1LL, y}, {x + 1LL, y}, {x, y - 1LL}, {x, y + 1LL}};
      for (const auto& [nx, ny] : neighbours) {
        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
        const std::size_t n = static_cast<std::size_t>(ny) * width + static_cast<std::size_t>(nx);
        // Alpha 0 marks a clear pixel; opaque ones keep their colour.
        if (!inverted[n] && rgba[n * 4 + 3] == 0) set_rgba(&rgba[n * 4], 255, 255, 255, kOpaque);
      }
    }
  }
}

}  // namespace

std::shared_ptr<const PointerShape> make_pointer_shape(const RawPointerShape& raw) {
  if (raw.width < 1 || raw.width > kMaxCursorSide) return nullptr;
  auto shape = std::make_shared<PointerShape>();
  shape->width = raw.width;
  const std::uint64_t pitch = raw.pitch;
  if (raw.type == PointerShapeType::Monochrome) {
    // The height counts both masks, so 10 reported rows are 5 real ones; a height of 1 gives 0 and
    // is refused at the end.
    const std::uint32_t h = raw.height / 2;
    const std::uint64_t bytes = 2 * std::uint64_t{h} * pitch;
    // A mask row holds 8 × pitch pixels: 16 pixels at pitch 1 would need a second byte, so that
    // shape is refused.
    if (bytes > raw.data.size() || 8 * pitch < raw.width) return nullptr;
    shape->kind = PointerShape::Kind::Monochrome;
    shape->height = h;
    shape->stride = raw.pitch;
    shape->data.assign(raw.data.begin(), raw.data.begin() + static_cast<std::ptrdiff_t>(bytes));
  } else {
    if (raw.height < 1 || std::uint64_t{raw.width} * 4 > pitch || std::uint64_t{raw.height} * pitch > raw.data.size()) {
      return nullptr;
    }
    shape->kind = raw.type == PointerShapeType::MaskedColor ? PointerShape::Kind::MaskedColor : PointerShape::Kind::Color;
    shape->height = raw.height;
    shape->stride = raw.width;
    shape->data = pack_rows(raw, raw.height);
    if (shape->kind == PointerShape::Kind::Color) {
      // Only Color is reordered from BGRA to RGBA; MaskedColor stays BGRA, and blend_cursor_pixel
      // indexes the two differently.
      for (std::size_t i = 0; i < shape->data.size(); i += 4) std::swap(shape->data[i], shape->data[i + 2]);
    }
  }
  if (shape->height < 1) return nullptr;
  return shape;
}

std::shared_ptr<const CursorImage> make_cursor_image(const RawPointerShape& raw) {
  const bool monochrome = raw.type == PointerShapeType::Monochrome;
  const std::uint32_t w = raw.width;
  const std::uint32_t h = monochrome ? raw.height / 2 : raw.height;
  if (w < 1 || w > kMaxCursorSide || h < 1 || h > kMaxCursorSide) return nullptr;
  const std::uint64_t pitch = raw.pitch;
  // The rows must hold the pixels they claim, or reading them would run
  // past the shape's data.
  if (monochrome ? (2 * pitch * h > raw.data.size() || 8 * pitch < w)
                 : (pitch * h > raw.data.size() || std::uint64_t{w} * 4 > pitch)) {
    return nullptr;
  }

  auto image = std::make_shared<CursorImage>();
  image->width = static_cast<std::uint16_t>(w);
  image->height = static_cast<std::uint16_t>(h);
  image->rgba.assign(std::size_t{w} * h * 4, 0);
  std::vector<bool> inverted(std::size_t{w} * h, false);
  bool any_inverted = false;
  const std::uint8_t* data = raw.data.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = std::size_t{y} * w + x;
      std::uint8_t* out = &image->rgba[i * 4];
      if (monochrome) {
        const bool and_bit = mask_bit(data, y * pitch, x);
        // The XOR mask starts h rows after the AND mask: with h = 5 and pitch 1, row 0 reads bytes
        // 0 and 5.
        const bool xor_bit = mask_bit(data, (std::uint64_t{h} + y) * pitch, x);
        if (!and_bit) {
          const std::uint8_t v = xor_bit ? 255 : 0;
          set_rgba(out, v, v, v, kOpaque);
        } else if (xor_bit) {
          inverted[i] = any_inverted = true;
        }
        continue;
      }
      const std::uint8_t* s = data + y * pitch + std::size_t{x} * 4;
      if (raw.type != PointerShapeType::MaskedColor) {
        set_rgba(out, s[2], s[1], s[0], s[3]);
      } else if (s[3] == 0) {
        set_rgba(out, s[2], s[1], s[0], kOpaque);
      } else if (s[0] != 0 || s[1] != 0 || s[2] != 0) {
        // A set mask means that the colour is XORed onto the background. Black would change
        // nothing and stays clear; any other colour counts as inverting.
        inverted[i] = any_inverted = true;
      }
    }
  }
  if (any_inverted) outline_inverted(image->rgba, inverted, w, h);
  // w and h are at least 1 here, so w − 1 can't wrap. A hot spot of 300 in a shape 32 wide becomes
  // 31, and −4 becomes 0.
  image->hot_x = static_cast<std::uint16_t>(std::clamp<std::int64_t>(raw.hot_x, 0, w - 1));
  image->hot_y = static_cast<std::uint16_t>(std::clamp<std::int64_t>(raw.hot_y, 0, h - 1));
  return image;
}

void blend_cursor_pixel(const PointerShape& shape, std::uint32_t column, std::uint32_t row, std::uint8_t* dst) {
  switch (shape.kind) {
    case PointerShape::Kind::Color: {
      const std::uint8_t* s = &shape.data[(std::size_t{row} * shape.stride + column) * 4];
      const std::uint32_t a = s[3];
      if (a == 0) return;
      // RGBA onto BGRA
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t src = s[2 - c];
        // Adding 127 before dividing rounds to nearest: 60 at alpha 128 over 255 gives (7680 +
        // 32385 + 127) / 255 = 157.
        dst[c] = a == 255 ? static_cast<std::uint8_t>(src)
                          : static_cast<std::uint8_t>((src * a + dst[c] * (255 - a) + 127) / 255);
      }
      return;
    }
    case PointerShape::Kind::Monochrome: {
      const std::uint8_t* data = shape.data.data();
      const bool and_bit = mask_bit(data, std::size_t{row} * shape.stride, column);
      const bool xor_bit = mask_bit(data, (std::size_t{shape.height} + row) * shape.stride, column);
      for (int c = 0; c < 3; ++c) {
        if (and_bit) {
          // AND 1 keeps the background and XOR 1 then inverts it, so 10 becomes 245.
          if (xor_bit) dst[c] = static_cast<std::uint8_t>(~dst[c]);
        } else {
          dst[c] = xor_bit ? 255 : 0;
        }
      }
      return;
    }
    case PointerShape::Kind::MaskedColor: {
      const std::uint8_t* s = &shape.data[(std::size_t{row} * shape.stride + column) * 4];
      for (int c = 0; c < 3; ++c) dst[c] = s[3] != 0 ? static_cast<std::uint8_t>(dst[c] ^ s[c]) : s[c];
      return;
    }
  }
}

}  // namespace quillet::capture
