#include "quillet/app/host/encoder/bgra_to_i420.hpp"

#include <cmath>
#include <cstring>

namespace quillet::encoder {
namespace {

// BT.709 in 16.16 fixed point. Y spans 16-235 and chroma 16-240 around 128.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kLuma = 219.0 / 255.0;
constexpr double kChroma = 224.0 / 255.0;
constexpr int kShift = 16;

constexpr int fixed(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }

constexpr int kYR = fixed(kLuma * kKr);
constexpr int kYB = fixed(kLuma * kKb);
constexpr int kYG = fixed(kLuma) - kYR - kYB;  // white lands on 235 exactly
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));

constexpr double kUScale = kChroma / (2 * (1 - kKb));
constexpr int kUR = fixed(-kUScale * kKr);
constexpr int kUB = fixed(kUScale * (1 - kKb));
constexpr int kUG = -kUR - kUB;  // greys land on 128 exactly
constexpr double kVScale = kChroma / (2 * (1 - kKr));
constexpr int kVB = fixed(-kVScale * kKb);
constexpr int kVR = fixed(kVScale * (1 - kKr));
constexpr int kVG = -kVR - kVB;
// Chroma works on sums of four pixels: two more bits to drop.
constexpr int kCShift = kShift + 2;
constexpr int kCOffset = (128 << kCShift) + (1 << (kCShift - 1));

inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t px;
  std::memcpy(&px, p, 4);
  return px;  // little-endian: B, G, R, A from the lowest byte
}

// Kept free of branches and of aliasing doubts so that the compiler turns it
// into vector code.
__attribute__((target_clones("avx2", "default"))) void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint32_t px = load_pixel(src + 4 * std::size_t{x});
    int b = static_cast<int>(px & 0xff);
    int g = static_cast<int>((px >> 8) & 0xff);
    int r = static_cast<int>((px >> 16) & 0xff);
    dst[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
  }
}

struct BlockSum {
  int b, g, r;
};

inline BlockSum block_sum(std::uint32_t p0, std::uint32_t p1, std::uint32_t q0, std::uint32_t q1) {
  // Blue and red add up side by side in 16-bit halves (at most 4 × 255).
  std::uint32_t br = (p0 & 0xff00ff) + (p1 & 0xff00ff) + (q0 & 0xff00ff) + (q1 & 0xff00ff);
  std::uint32_t g = ((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((q0 >> 8) & 0xff) + ((q1 >> 8) & 0xff);
  return {static_cast<int>(br & 0xffff), static_cast<int>(g), static_cast<int>(br >> 16)};
}

inline void store_chroma(BlockSum s, std::uint8_t* u, std::uint8_t* v) {
  *u = static_cast<std::uint8_t>((kUR * s.r + kUG * s.g + kUB * s.b + kCOffset) >> kCShift);
  *v = static_cast<std::uint8_t>((kVR * s.r + kVG * s.g + kVB * s.b + kCOffset) >> kCShift);
}

// One chroma row from two source rows (the same row twice for an odd last
// row, which makes the sum twice the pair and so its mean).
__attribute__((target_clones("avx2", "default"))) void chroma_row(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::uint32_t width) {
  std::uint32_t pairs = width / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::size_t at = 8 * std::size_t{i};
    store_chroma(block_sum(load_pixel(row0 + at), load_pixel(row0 + at + 4), load_pixel(row1 + at),
                           load_pixel(row1 + at + 4)),
                 u + i, v + i);
  }
  if (width % 2 != 0) {  // the last column alone, counted twice
    std::size_t at = 8 * std::size_t{pairs};
    std::uint32_t p = load_pixel(row0 + at), q = load_pixel(row1 + at);
    store_chroma(block_sum(p, p, q, q), u + pairs, v + pairs);
  }
}

}  // namespace

base::Result<void> bgra_to_i420(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                std::span<std::uint8_t> v) {
  std::size_t needed = std::size_t{width} * height * 4;
  if (bgra.size() < needed) {
    return base::fail("the buffer holds {} bytes but a {}x{} picture needs {}", bgra.size(), width, height,
                      needed);
  }
  std::size_t cw = chroma_size(width), ch = chroma_size(height);
  if (y.size() < std::size_t{width} * height || u.size() < cw * ch || v.size() < cw * ch) {
    return base::fail("the planes are too small for a {}x{} picture", width, height);
  }
  std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t row = 0; row < height; ++row) {
    luma_row(bgra.data() + row * stride, y.data() + std::size_t{row} * width, width);
  }
  for (std::uint32_t crow = 0; crow < ch; ++crow) {
    std::size_t top = 2 * std::size_t{crow};
    std::size_t bottom = top + 1 < height ? top + 1 : top;
    chroma_row(bgra.data() + top * stride, bgra.data() + bottom * stride, u.data() + crow * cw,
               v.data() + crow * cw, width);
  }
  return {};
}

}  // namespace quillet::encoder
