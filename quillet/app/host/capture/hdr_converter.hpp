// Turns a display's pictures into the 8-bit BGRA the encoders take. A
// display in HDR mode delivers linear half floats (1.0 = 80 nits); they are
// scaled by the display's SDR white level, their highlights rolled off
// towards 1.0, sRGB-encoded and rounded to 8 bits, here on the CPU.
#pragma once

#include <array>
#include <cstdint>

#include "quillet/app/host/capture/display_backend.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {

// One per opening of a display: the white level is fixed for it.
class HdrConverter {
 public:
  // `sdr_white`: the display's SDR white level as a multiple of 80 nits.
  explicit HdrConverter(double sdr_white = 1.0);

  // An 8-bit picture as it is; a half-float one converted into the
  // converter's buffer, valid until the next call. Other formats:
  // "unsupported desktop pixel format: <format>".
  [[nodiscard]] Result<ImageView> convert(const ImageView& image, PixelFormat format);

  [[nodiscard]] float inverse_sdr_white() const { return inverse_sdr_white_; }

 private:
  double sdr_white_;
  float inverse_sdr_white_;
  bool announced_ = false;
  Bytes buffer_;
};

// The linear colour of one pixel after scaling and the highlight roll-off:
// channels below 0 become 0; when the brightest is above 0.75 all three are
// scaled by m / peak with m = 1 − 0.0625 / (peak − 0.5), which meets the
// straight line at 0.75 and keeps the channels' ratios.
[[nodiscard]] std::array<float, 3> tone_map(float r, float g, float b, float inverse_sdr_white);

// A linear value in [0, 1] sRGB-encoded and rounded to 8 bits (clamped).
[[nodiscard]] std::uint8_t srgb_byte(float linear);

// An IEEE half float's value.
[[nodiscard]] float half_to_float(std::uint16_t h);

}  // namespace quillet::capture
