// A convolution resampler with the Catmull-Rom cubic, for shrinking (or
// growing) captured pictures to the coded size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::pipeline {

// A packed BGRA picture, rows without padding.
struct SourceImage {
  ByteView bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Rows of the source in fractional pixels; the crop always spans the full
// width.
struct RowCrop {
  double top = 0;
  double height = 0;
};

// What one worker reuses from call to call: the horizontal filter of the
// last widths and one row of vertical sums.
class ResampleScratch {
 public:
  struct Filter {
    std::uint32_t source = 0, target = 0;  // the widths it was made for
    std::uint32_t taps = 0;                // weights per output pixel (padded with zeros)
    std::vector<std::uint32_t> start;      // first source pixel per output pixel
    std::vector<float> weights;            // taps per output pixel
  };
  Filter horizontal;
  std::vector<float> row;      // one vertically filtered source row, 4 floats a pixel
  std::vector<float> weights;  // the current output row's vertical weights
  std::vector<std::uint32_t> rows;
};

// The filter reaches 2 pixels either side, widened by the ratio when
// shrinking. Taps past the crop read the picture's neighbouring rows
// (clamped only at the picture's edges), so a picture cut into bands comes
// out as it would whole. Writes out_width × out_rows pixels into `dst`.
[[nodiscard]] base::Result<void> resample_catmull_rom(const SourceImage& source, RowCrop crop,
                                                      std::uint32_t out_width, std::uint32_t out_rows,
                                                      std::span<std::uint8_t> dst, ResampleScratch& scratch);

// The filter's weight at distance x (in filter units).
[[nodiscard]] double catmull_rom(double x);

}  // namespace quillet::pipeline
