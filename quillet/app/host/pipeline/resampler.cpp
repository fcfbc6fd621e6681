#include "quillet/app/host/pipeline/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillet::pipeline {
namespace {

constexpr double kSupport = 2.0;

// Positions snap to a 2^-20 pixel grid so that a row's filter doesn't depend
// on which band computed it (a·r + j·r and (a + j)·r can differ in the last bit).
double snap(double v) { return std::nearbyint(v * 1048576.0) / 1048576.0; }

// The taps of one output sample at `center` (source pixels) with filter
// scale `scale`, clamped into [0, length): first index and weights, summing to 1.
struct Taps {
  std::int64_t first;
  std::uint32_t count;
};

Taps taps_for(double center, double scale, std::int64_t length, std::vector<float>& weights,
              std::vector<std::uint32_t>* rows) {
  double reach = kSupport * scale;
  auto lo = static_cast<std::int64_t>(std::ceil(center - reach - 0.5));
  auto hi = static_cast<std::int64_t>(std::floor(center + reach - 0.5));
  double sum = 0;
  std::size_t at = weights.size();
  for (std::int64_t i = lo; i <= hi; ++i) {
    double w = catmull_rom((static_cast<double>(i) + 0.5 - center) / scale);
    weights.push_back(static_cast<float>(w));
    sum += w;
    if (rows != nullptr) rows->push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, length - 1)));
  }
  if (sum != 0) {
    for (std::size_t k = at; k < weights.size(); ++k) weights[k] = static_cast<float>(weights[k] / sum);
  }
  return {lo, static_cast<std::uint32_t>(hi - lo + 1)};
}

// One weight table for every output pixel of a row: the source pixels of
// each tap are contiguous, so taps that fall off an edge fold into it.
void build_horizontal(ResampleScratch::Filter& f, std::uint32_t source, std::uint32_t target) {
  if (f.source == source && f.target == target) return;
  double scale = static_cast<double>(source) / target;
  double fscale = std::max(scale, 1.0);
  f.source = source;
  f.target = target;
  f.taps = static_cast<std::uint32_t>(std::ceil(2 * kSupport * fscale)) + 1;
  f.taps = std::min(f.taps, source);
  f.start.assign(target, 0);
  f.weights.assign(std::size_t{target} * f.taps, 0.0f);
  std::vector<float> w;
  for (std::uint32_t x = 0; x < target; ++x) {
    w.clear();
    Taps t = taps_for(snap((x + 0.5) * scale), fscale, source, w, nullptr);
    // The window of `taps` pixels that holds every tap once folded.
    std::int64_t first = std::clamp<std::int64_t>(t.first, 0, source - f.taps);
    f.start[x] = static_cast<std::uint32_t>(first);
    float* out = &f.weights[std::size_t{x} * f.taps];
    for (std::uint32_t k = 0; k < t.count; ++k) {
      std::int64_t i = std::clamp<std::int64_t>(t.first + k, 0, source - 1) - first;
      out[std::clamp<std::int64_t>(i, 0, f.taps - 1)] += w[k];
    }
  }
}

[[gnu::always_inline]] inline void add_row(float* __restrict out, const std::uint8_t* __restrict row, float w,
                                           std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] += w * static_cast<float>(row[i]);
}

// Weighted sum of source rows into floats: the loop the compiler vectorises.
__attribute__((target_clones("avx2", "default"))) void vertical_pass(const SourceImage& src,
                                                                     const ResampleScratch& s, float* out) {
  std::size_t n = std::size_t{src.width} * 4;
  std::fill(out, out + n, 0.0f);
  for (std::size_t k = 0; k < s.rows.size(); ++k) {
    add_row(out, src.bgra.data() + std::size_t{s.rows[k]} * n, s.weights[k], n);
  }
}

// One pixel's four channels as one vector, so that the sum over taps is one
// multiply-add per tap rather than a gather across taps.
using Pixel = float __attribute__((vector_size(16)));
using PixelInts = std::int32_t __attribute__((vector_size(16)));

// `kTaps` fixed lets the compiler unroll the taps; 0 reads the count from
// the filter.
template <std::uint32_t kTaps>
[[gnu::always_inline]] inline void horizontal_row(const ResampleScratch::Filter& f, const float* __restrict row,
                                                  std::uint8_t* __restrict out) {
  const std::uint32_t taps = kTaps != 0 ? kTaps : f.taps;
  for (std::uint32_t x = 0; x < f.target; ++x) {
    const float* w = &f.weights[std::size_t{x} * taps];
    const float* p = row + std::size_t{f.start[x]} * 4;
    Pixel acc = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < taps; ++k) {
      Pixel v;
      std::memcpy(&v, p + 4 * k, sizeof v);
      acc += w[k] * v;
    }
    const Pixel zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
    acc = acc < zero ? zero : acc;
    acc = acc > top ? top : acc;
    PixelInts rounded = __builtin_convertvector(acc + 0.5f, PixelInts);
    for (int c = 0; c < 4; ++c) out[4 * std::size_t{x} + c] = static_cast<std::uint8_t>(rounded[c]);
  }
}

__attribute__((target_clones("avx2", "default"))) void horizontal_pass(const ResampleScratch::Filter& f,
                                                                       const float* __restrict row,
                                                                       std::uint8_t* __restrict out) {
  switch (f.taps) {  // the counts of ratios up to 2 (shrinking) and of growing
    case 5: return horizontal_row<5>(f, row, out);
    case 6: return horizontal_row<6>(f, row, out);
    case 7: return horizontal_row<7>(f, row, out);
    case 8: return horizontal_row<8>(f, row, out);
    case 9: return horizontal_row<9>(f, row, out);
    default: return horizontal_row<0>(f, row, out);
  }
}

}  // namespace

double catmull_rom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

base::Result<void> resample_catmull_rom(const SourceImage& src, RowCrop crop, std::uint32_t out_width,
                                        std::uint32_t out_rows, std::span<std::uint8_t> dst,
                                        ResampleScratch& s) {
  if (src.width == 0 || src.height == 0 || out_width == 0 || out_rows == 0) {
    return base::fail("empty picture: {}x{} to {}x{}", src.width, src.height, out_width, out_rows);
  }
  if (src.bgra.size() / 4 / src.width < src.height) {
    return base::fail("the source holds {} bytes, less than {}x{} pixels", src.bgra.size(), src.width, src.height);
  }
  if (dst.size() / 4 / out_width < out_rows) {
    return base::fail("the destination holds {} bytes, less than {}x{} pixels", dst.size(), out_width, out_rows);
  }
  if (!(crop.top >= 0 && crop.height > 0 && crop.top + crop.height <= src.height)) {
    return base::fail("rows {} to {} lie outside a picture of {} rows", crop.top, crop.top + crop.height,
                      src.height);
  }
  build_horizontal(s.horizontal, src.width, out_width);
  s.row.resize(std::size_t{src.width} * 4);
  double scale = crop.height / out_rows;
  double fscale = std::max(scale, 1.0);
  for (std::uint32_t j = 0; j < out_rows; ++j) {
    s.weights.clear();
    s.rows.clear();
    (void)taps_for(snap(crop.top + (j + 0.5) * scale), fscale, src.height, s.weights, &s.rows);
    vertical_pass(src, s, s.row.data());
    horizontal_pass(s.horizontal, s.row.data(), dst.data() + std::size_t{j} * out_width * 4);
  }
  return {};
}

}  // namespace quillet::pipeline
