/*
 * Converts half-float desktop pictures to 8-bit BGRA in memory and passes 8-bit ones through
 * untouched. Each pixel goes through three steps: its half floats are widened, the colour is
 * scaled by the white level and its highlights compressed, and each channel is looked up in a
 * table of sRGB rounding limits. The table is built once and shared by all converters, while the
 * output buffer belongs to its converter and is overwritten by the next conversion.
 */
#include "quillet/app/host/capture/hdr_converter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "quillet/base/log.hpp"

namespace quillet::capture {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet::capture"};

constexpr double kNitsPerUnit = 80;

double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The linear value from which a channel rounds to byte k + 1: the byte is
// the number of thresholds at or below the value. Exact rounding of the sRGB
// curve without a power per channel.
const std::array<float, 255>& byte_thresholds() {
  static const std::array<float, 255> thresholds = [] {
    std::array<float, 255> t{};
    // The border between bytes k and k + 1 lies at (k + 0.5) / 255 on the encoded scale; decoding
    // moves it to the linear one. For k = 0 that is 0.00196 / 12.92, about 0.00015.
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<float>(srgb_decode((k + 0.5) / 255.0));
    return t;
  }();
  return thresholds;
}

}  // namespace

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1f;
  const std::uint32_t mantissa = h & 0x3ff;
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24.
    const float v = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -v : v;
  }
  // Half exponents are biased by 15 and float ones by 127, hence the 112: 0x3c00 has exponent 15,
  // which becomes 127 and gives 1.0. An exponent of all ones stays all ones, so infinities and
  // NaNs survive.
  const std::uint32_t bits =
      exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13) : sign | ((exponent + 112) << 23) | (mantissa << 13);
  return std::bit_cast<float>(bits);
}

std::array<float, 3> tone_map(float r, float g, float b, float inverse_sdr_white) {
  // !(v > 0) also turns a NaN into 0.
  auto scaled = [&](float v) { return v * inverse_sdr_white > 0 ? v * inverse_sdr_white : 0.0f; };
  std::array<float, 3> c{scaled(r), scaled(g), scaled(b)};
  const float peak = std::max({c[0], c[1], c[2]});
  if (peak > 0.75f) {
    // At a peak of 0.75 the curve's slope is 0.0625 / 0.25² = 1, the same as below it, so the
    // roll-off starts without a visible edge.
    const float gain = (1.0f - 0.0625f / (peak - 0.5f)) / peak;
    for (float& v : c) v *= gain;
  }
  return c;
}

std::uint8_t srgb_byte(float linear) {
  const auto& t = byte_thresholds();
  // Clamping comes from the search itself: a value below the first threshold counts 0, one at or
  // above the last counts 255.
  return static_cast<std::uint8_t>(std::upper_bound(t.begin(), t.end(), linear) - t.begin());
}

HdrConverter::HdrConverter(double sdr_white)
    : sdr_white_(sdr_white), inverse_sdr_white_(static_cast<float>(1.0 / sdr_white)) {}

Result<ImageView> HdrConverter::convert(const ImageView& image, PixelFormat format) {
  if (format == PixelFormat::Bgra8) return image;
  if (format != PixelFormat::Rgba16Float) {
    return base::fail("unsupported desktop pixel format: {}", static_cast<std::uint32_t>(format));
  }
  if (!std::exchange(announced_, true)) {
    QLOG_INFO_F(kLog, (log::Fields{log::field("sdr_white_nits", sdr_white_ * kNitsPerUnit)}),
                "converting FP16 desktop to SDR on the CPU");
  }
  const std::size_t in_row = std::size_t{image.width} * 8;
  // The last row may come without its padding: 2 × 2 pixels at a pitch of 24 need 24 + 16 = 40
  // bytes. The height test keeps height - 1 from wrapping at 0.
  if (image.height > 0 && (image.pitch < in_row || image.bytes.size() < (image.height - 1) * image.pitch + in_row)) {
    return base::fail("the HDR desktop picture is smaller than its size");
  }
  const std::size_t out_row = std::size_t{image.width} * 4;
  buffer_.resize(out_row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.bytes.data() + y * image.pitch;
    std::uint8_t* out = buffer_.data() + y * out_row;
    for (std::uint32_t x = 0; x < image.width; ++x, in += 8, out += 4) {
      // Copied out because the bytes need not be aligned for 16-bit access.
      std::uint16_t h[3];
      std::memcpy(h, in, sizeof h);  // R, G, B; alpha is not shown
      const auto c = tone_map(half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), inverse_sdr_white_);
      // The source order is R, G, B and the output order B, G, R, so the indices run backwards.
      out[0] = srgb_byte(c[2]);
      out[1] = srgb_byte(c[1]);
      out[2] = srgb_byte(c[0]);
      out[3] = 255;
    }
  }
  return ImageView{buffer_, out_row, image.width, image.height};
}

}  // namespace quillet::capture
