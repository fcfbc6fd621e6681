#include "tools/xpattern/pattern.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace quillet::tools::xpattern {
namespace {

constexpr unsigned kTimeBits = 48;
constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << kTimeBits) - 1;

// The time in its top 48 bits' place, then its check: a damaged or torn
// code fails the check rather than reading as another time.
std::uint64_t code_of(std::uint64_t t_us) {
  const std::uint64_t t = t_us & kTimeMask;
  const auto check = static_cast<std::uint16_t>(~((t >> 32) ^ (t >> 16) ^ t));
  return t << 16 | check;
}

// Cell (column, row) of the band spans these pixels; rows count from the
// top of the picture.
struct Span {
  unsigned begin, end;
};
Span cell_span(unsigned i, unsigned cells, unsigned size) { return {i * size / cells, (i + 1) * size / cells}; }

void fill(std::span<std::uint8_t> bgra, unsigned width, Span xs, Span ys, std::array<std::uint8_t, 3> rgb) {
  for (unsigned y = ys.begin; y < ys.end; ++y) {
    std::uint8_t* row = bgra.data() + std::size_t{y} * width * 4;
    for (unsigned x = xs.begin; x < xs.end; ++x) {
      row[x * 4] = rgb[2];
      row[x * 4 + 1] = rgb[1];
      row[x * 4 + 2] = rgb[0];
      row[x * 4 + 3] = 255;
    }
  }
}

}  // namespace

std::uint64_t monotonic_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Bytes still_picture(unsigned index, unsigned width, unsigned height) {
  Bytes out(std::size_t{width} * height * 4);
  const unsigned top = band_rows(height);
  const unsigned w = std::max(width, 2U) - 1;
  const unsigned h = std::max(height, 2U) - 1;
  for (unsigned y = 0; y < height; ++y) {
    std::uint8_t* row = out.data() + std::size_t{y} * width * 4;
    for (unsigned x = 0; x < width; ++x) {
      std::uint8_t* p = row + std::size_t{x} * 4;
      p[3] = 255;
      if (y < top) continue;  // the band's rows stay black
      const auto r = static_cast<std::uint8_t>(x * 255 / w);
      const auto g = static_cast<std::uint8_t>(y * 255 / h);
      const auto b = static_cast<std::uint8_t>(index % 2 == 0 ? (r + g) / 2 : 255 - r);
      p[0] = b;
      p[1] = index % 2 == 0 ? g : static_cast<std::uint8_t>(255 - g);
      p[2] = r;
    }
  }
  // Flat blocks on a 6 × 4 grid below the band, a different third of the
  // places and a different colour order on each monitor.
  constexpr std::array<std::array<std::uint8_t, 3>, 4> kColours{
      {{230, 40, 40}, {40, 200, 60}, {50, 70, 220}, {240, 220, 60}}};
  const unsigned below = height - top;
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned i = 0; i < 6; ++i) {
      if ((i + j + index) % 3 != 0) continue;
      const Span xs = cell_span(i, 6, width);
      const Span ys = cell_span(j, 4, below);
      // A margin of a quarter cell keeps the block off its neighbours.
      const unsigned mx = (xs.end - xs.begin) / 4;
      const unsigned my = (ys.end - ys.begin) / 4;
      fill(out, width, {xs.begin + mx, xs.end - mx}, {top + ys.begin + my, top + ys.end - my},
           kColours[(i + j * 6 + index) % kColours.size()]);
    }
  }
  return out;
}

void draw_band(std::span<std::uint8_t> bgra, unsigned width, unsigned height, std::uint64_t frame,
               std::uint64_t t_us) {
  if (bgra.size() < std::size_t{width} * band_rows(height) * 4) return;
  constexpr std::array<std::uint8_t, 3> kBlack{0, 0, 0};
  constexpr std::array<std::uint8_t, 3> kWhite{255, 255, 255};
  const std::uint64_t code = code_of(t_us);
  for (unsigned bit = 0; bit < 64; ++bit) {
    const bool one = (code >> (63 - bit) & 1) != 0;
    fill(bgra, width, cell_span(bit % kCellColumns, kCellColumns, width),
         cell_span(bit / kCellColumns, kCellRows, height), one ? kWhite : kBlack);
  }
  // The bar: one cell wide, a cell further on each frame.
  const Span bar_rows{cell_span(2, kCellRows, height).begin, band_rows(height)};
  fill(bgra, width, {0, width}, bar_rows, kBlack);
  fill(bgra, width, cell_span(static_cast<unsigned>(frame % kCellColumns), kCellColumns, width), bar_rows, kWhite);
}

std::optional<std::uint64_t> read_draw_time(const std::uint8_t* luma, std::size_t stride, unsigned width,
                                            unsigned height) {
  if (luma == nullptr || width < kCellColumns * 4 || height < kCellRows * 4) return std::nullopt;
  std::uint64_t code = 0;
  for (unsigned bit = 0; bit < 64; ++bit) {
    const Span xs = cell_span(bit % kCellColumns, kCellColumns, width);
    const Span ys = cell_span(bit / kCellColumns, kCellRows, height);
    // The cell's middle half: edges blur in coding.
    const unsigned qx = (xs.end - xs.begin) / 4;
    const unsigned qy = (ys.end - ys.begin) / 4;
    std::uint64_t sum = 0;
    std::uint64_t n = 0;
    for (unsigned y = ys.begin + qy; y < ys.end - qy; ++y) {
      for (unsigned x = xs.begin + qx; x < xs.end - qx; ++x) {
        sum += luma[std::size_t{y} * stride + x];
        ++n;
      }
    }
    // Halfway between black and white in either range.
    code = code << 1 | (sum > 128 * n ? 1 : 0);
  }
  const std::uint64_t t = code >> 16;
  if (code_of(t) != code) return std::nullopt;
  return t;
}

}  // namespace quillet::tools::xpattern
