#include "quillet/app/host/encoder/bgra_to_i420.hpp"

#include <cmath>
#include <cstring>

namespace quillet::encoder {
namespace {

// BT.709 in 16-bit fixed point, so that a vector holds many pixels: colour
// values in 8.8, coefficients in 0.16, and the products' high halves
// (multiply-high) are 8.8 again. Y spans 16-235, chroma 16-240 around 128.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kLuma = 219.0 / 255.0;
constexpr double kChroma = 224.0 / 255.0;

constexpr std::uint16_t q16(double v) { return static_cast<std::uint16_t>(v * 65536 + 0.5); }

constexpr std::uint16_t kYR = q16(kLuma * kKr);
constexpr std::uint16_t kYG = q16(kLuma * kKg);
constexpr std::uint16_t kYB = q16(kLuma * kKb);
// 16, plus a half to round, plus one unit for what the three truncating
// multiplies lose on average.
constexpr std::uint16_t kYOffset = (16 << 8) + 128 + 1;

constexpr double kUScale = kChroma / (2 * (1 - kKb));
constexpr double kVScale = kChroma / (2 * (1 - kKr));
constexpr std::uint16_t kUB = q16(kUScale * (1 - kKb));  // U = B part - R part - G part
constexpr std::uint16_t kUR = q16(kUScale * kKr);
constexpr std::uint16_t kUG = q16(kUScale * kKg);
constexpr std::uint16_t kVR = q16(kVScale * (1 - kKr));  // V = R part - G part - B part
constexpr std::uint16_t kVG = q16(kVScale * kKg);
constexpr std::uint16_t kVB = q16(kVScale * kKb);
constexpr std::uint16_t kCOffset = (128 << 8) + 128;

inline std::uint16_t mulhi(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>((std::uint32_t{a} * b) >> 16);
}

inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t px;
  std::memcpy(&px, p, 4);
  return px;  // little-endian: B, G, R, A from the lowest byte
}

inline std::uint8_t luma(std::uint32_t px) {
  auto b = static_cast<std::uint16_t>((px & 0xff) << 8);  // 8.8
  auto g = static_cast<std::uint16_t>(px & 0xff00);
  auto r = static_cast<std::uint16_t>((px >> 8) & 0xff00);
  return static_cast<std::uint8_t>(
      static_cast<std::uint16_t>(mulhi(r, kYR) + mulhi(g, kYG) + mulhi(b, kYB) + kYOffset) >> 8);
}

// The sums of a 2 × 2 block's channels, each at most 4 × 255, scaled by 64 so
// that the multiply-high gives the block's mean colour times the coefficient in 8.8.
struct BlockSum {
  std::uint16_t b, g, r;
};

inline BlockSum block_sum(std::uint32_t p0, std::uint32_t p1, std::uint32_t q0, std::uint32_t q1) {
  // Blue and red add up side by side in 16-bit halves.
  std::uint32_t br = (p0 & 0xff00ff) + (p1 & 0xff00ff) + (q0 & 0xff00ff) + (q1 & 0xff00ff);
  std::uint32_t g = ((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((q0 >> 8) & 0xff) + ((q1 >> 8) & 0xff);
  return {static_cast<std::uint16_t>((br & 0xffff) << 6), static_cast<std::uint16_t>(g << 6),
          static_cast<std::uint16_t>((br >> 16) << 6)};
}

inline void store_chroma(BlockSum s, std::uint8_t* u, std::uint8_t* v) {
  auto cu = static_cast<std::uint16_t>(mulhi(s.b, kUB) + kCOffset - mulhi(s.r, kUR) - mulhi(s.g, kUG));
  auto cv = static_cast<std::uint16_t>(mulhi(s.r, kVR) + kCOffset - mulhi(s.g, kVG) - mulhi(s.b, kVB));
  *u = static_cast<std::uint8_t>(cu >> 8);
  *v = static_cast<std::uint8_t>(cv >> 8);
}

// Two luma rows and their chroma row, each pixel loaded once. For an odd last
// row `row1` is `row0` again (the sum is then twice the pair, so its mean)
// and `y1` is scratch. Chroma samples are `Step` bytes apart: 1 for planes,
// 2 for NV12's interleaved pairs.
template <std::size_t Step>
[[gnu::always_inline]] inline void row_pair_body(const std::uint8_t* __restrict row0,
                                                 const std::uint8_t* __restrict row1, std::uint8_t* __restrict y0,
                                                 std::uint8_t* __restrict y1, std::uint8_t* __restrict u,
                                                 std::uint8_t* __restrict v, std::uint32_t width) {
  std::uint32_t pairs = width / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::size_t at = 8 * std::size_t{i};
    std::uint32_t p0 = load_pixel(row0 + at), p1 = load_pixel(row0 + at + 4);
    std::uint32_t q0 = load_pixel(row1 + at), q1 = load_pixel(row1 + at + 4);
    y0[2 * i] = luma(p0);
    y0[2 * i + 1] = luma(p1);
    y1[2 * i] = luma(q0);
    y1[2 * i + 1] = luma(q1);
    store_chroma(block_sum(p0, p1, q0, q1), u + Step * i, v + Step * i);
  }
  if (width % 2 != 0) {  // the last column alone, counted twice
    std::size_t at = 8 * std::size_t{pairs};
    std::uint32_t p = load_pixel(row0 + at), q = load_pixel(row1 + at);
    y0[width - 1] = luma(p);
    y1[width - 1] = luma(q);
    store_chroma(block_sum(p, p, q, q), u + Step * pairs, v + Step * pairs);
  }
}

__attribute__((target_clones("avx2", "default"))) void row_pair(const std::uint8_t* __restrict row0,
                                                                const std::uint8_t* __restrict row1,
                                                                std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                                                                std::uint8_t* __restrict u,
                                                                std::uint8_t* __restrict v, std::uint32_t width) {
  row_pair_body<1>(row0, row1, y0, y1, u, v, width);
}

__attribute__((target_clones("avx2", "default"))) void row_pair_nv12(const std::uint8_t* __restrict row0,
                                                                     const std::uint8_t* __restrict row1,
                                                                     std::uint8_t* __restrict y0,
                                                                     std::uint8_t* __restrict y1,
                                                                     std::uint8_t* __restrict uv, std::uint32_t width) {
  row_pair_body<2>(row0, row1, y0, y1, uv, uv + 1, width);
}

base::Result<void> check_source(ByteView bgra, std::uint32_t width, std::uint32_t height) {
  std::size_t needed = std::size_t{width} * height * 4;
  if (bgra.size() < needed) {
    return base::fail("the buffer holds {} bytes but a {}x{} picture needs {}", bgra.size(), width, height,
                      needed);
  }
  return {};
}

}  // namespace

base::Result<void> bgra_to_i420(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                std::span<std::uint8_t> v) {
  return bgra_to_i420_rows(bgra, width, height, 0, height, y, u, v);
}

base::Result<void> bgra_to_i420_rows(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t first_row, std::uint32_t rows, std::span<std::uint8_t> y,
                                     std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  QUILLET_TRY(check_source(bgra, width, height));
  std::size_t cw = chroma_size(width), ch = chroma_size(height);
  if (y.size() < std::size_t{width} * height || u.size() < cw * ch || v.size() < cw * ch) {
    return base::fail("the planes are too small for a {}x{} picture", width, height);
  }
  const std::uint64_t end = std::uint64_t{first_row} + rows;
  if (first_row % 2 != 0 || end > height || (end % 2 != 0 && end != height)) {
    return base::fail("rows {} to {} of a picture {} rows high don't make whole chroma rows", first_row, end, height);
  }
  std::size_t stride = std::size_t{width} * 4;
  // The odd last row's second luma row goes to a scratch row.
  Bytes spare_row(end == height && height % 2 != 0 ? width : 0);
  for (std::size_t crow = first_row / 2; crow < (end + 1) / 2; ++crow) {
    std::size_t top = 2 * crow;
    bool pair = top + 1 < height;
    std::size_t bottom = pair ? top + 1 : top;
    row_pair(bgra.data() + top * stride, bgra.data() + bottom * stride, y.data() + top * width,
             pair ? y.data() + bottom * width : spare_row.data(), u.data() + crow * cw, v.data() + crow * cw, width);
  }
  return {};
}

base::Result<void> bgra_to_nv12(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                std::span<std::uint8_t> y, std::span<std::uint8_t> uv) {
  QUILLET_TRY(check_source(bgra, width, height));
  std::size_t cw = chroma_size(width), ch = chroma_size(height);
  if (y.size() < std::size_t{width} * height || uv.size() < 2 * cw * ch) {
    return base::fail("the planes are too small for a {}x{} picture", width, height);
  }
  std::size_t stride = std::size_t{width} * 4;
  Bytes spare_row(height % 2 != 0 ? width : 0);
  for (std::uint32_t crow = 0; crow < ch; ++crow) {
    std::size_t top = 2 * std::size_t{crow};
    bool pair = top + 1 < height;
    std::size_t bottom = pair ? top + 1 : top;
    row_pair_nv12(bgra.data() + top * stride, bgra.data() + bottom * stride, y.data() + top * width,
                  pair ? y.data() + bottom * width : spare_row.data(), uv.data() + crow * 2 * cw, width);
  }
  return {};
}

}  // namespace quillet::encoder
