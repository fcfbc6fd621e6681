/*
 * Draws test pictures into a packed BGRA buffer: a gradient with a bar along the bottom, then a
 * window holding rows of small text-like patterns, or else plain random bytes. The wallpaper
 * covers every pixel, so it has to be drawn before the window. Pixels follow from the size and the
 * step or seed alone, so equal arguments give equal pictures.
 */
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"

#include <algorithm>
#include <random>

namespace quillet::encoder::testing {
namespace {

struct Canvas {
  std::uint32_t width, height;
  Bytes bgra;

  void fill(int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Clips to the canvas: what lies outside is left out, and a rectangle wholly outside draws
    // nothing.
    int x1 = std::min<int>(x0 + w, static_cast<int>(width)), y1 = std::min<int>(y0 + h, static_cast<int>(height));
    for (int y = std::max(y0, 0); y < y1; ++y) {
      for (int x = std::max(x0, 0); x < x1; ++x) {
        std::uint8_t* p = &bgra[(std::size_t{static_cast<std::uint32_t>(y)} * width + static_cast<std::uint32_t>(x)) * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
  }
};

void wallpaper(Canvas& c) {
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      std::uint8_t* p = &c.bgra[(std::size_t{y} * c.width + x) * 4];
      // The ramps stay within a byte: blue runs down from 120 to at most 219, green across from
      // 60, red diagonally from 40.
      p[0] = static_cast<std::uint8_t>(120 + 100 * y / std::max(c.height, 1u));
      p[1] = static_cast<std::uint8_t>(60 + 80 * x / std::max(c.width, 1u));
      p[2] = static_cast<std::uint8_t>(40 + 60 * (x + y) / std::max(c.width + c.height, 1u));
      p[3] = 255;
    }
  }
  int bar = std::max<int>(static_cast<int>(c.height) / 27, 4);
  c.fill(0, static_cast<int>(c.height) - bar, static_cast<int>(c.width), bar, 48, 40, 32);
}

// A glyph is a 5 × 7 pattern drawn at 2 × scale, picked from the character.
void glyph(Canvas& c, int x, int y, unsigned ch) {
  std::uint32_t bits = (ch * 2654435761u) ^ (ch << 13);
  for (int gy = 0; gy < 7; ++gy) {
    for (int gx = 0; gx < 5; ++gx) {
      // 35 cells share 31 bits, so the last four cells repeat the first four.
      if ((bits >> ((gy * 5 + gx) % 31)) & 1) c.fill(x + gx * 2, y + gy * 2, 2, 2, 30, 30, 30);
    }
  }
}

void window(Canvas& c, int x, int y, int typed) {
  int w = static_cast<int>(c.width) * 3 / 5, h = static_cast<int>(c.height) * 3 / 5;
  c.fill(x + 6, y + 6, w, h, 20, 20, 20);  // shadow
  c.fill(x, y, w, h, 250, 250, 250);
  c.fill(x, y, w, 30, 160, 90, 40);  // title bar
  int per_line = std::max((w - 40) / 14, 1);
  for (int i = 0; i < typed; ++i) {
    int line = i / per_line, col = i % per_line;
    // Stops at the first line that doesn't fit, so a huge count simply fills the window. At 1080
    // rows the window is 648 high and takes 30 lines.
    if (40 + line * 20 + 14 > h) break;
    if (i % 7 == 6) continue;  // a space between words
    glyph(c, x + 20 + col * 14, y + 40 + line * 20, static_cast<unsigned>(i % 61 + 33));
  }
}

}  // namespace

Bytes desktop_frame(std::uint32_t width, std::uint32_t height, int step) {
  Canvas c{width, height, Bytes(std::size_t{width} * height * 4)};
  wallpaper(c);
  step = std::clamp(step, 0, kDesktopSequenceLength - 1);
  int x = static_cast<int>(width) / 8, y = static_cast<int>(height) / 10;
  int typed = 200;
  // Step 30 adds 12 characters and step 59 adds 360, making 560, which then stays while the window
  // is dragged.
  if (step >= 30) typed += (std::min(step, 59) - 29) * 12;  // typing
  // Step 60 moves the window by 9 and 3 pixels, step 89 by 270 and 90.
  if (step >= 60) x += (step - 59) * 9, y += (step - 59) * 3;  // dragging
  window(c, x, y, typed);
  // A member isn't moved implicitly on return; without std::move the pixels would be copied.
  return std::move(c.bgra);
}

Bytes desktop_picture(std::uint32_t width, std::uint32_t height) {
  Canvas c{width, height, Bytes(std::size_t{width} * height * 4)};
  wallpaper(c);
  window(c, static_cast<int>(width) / 8, static_cast<int>(height) / 10, 100000);
  return std::move(c.bgra);
}

Bytes noise_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(std::size_t{width} * height * 4);
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace quillet::encoder::testing
