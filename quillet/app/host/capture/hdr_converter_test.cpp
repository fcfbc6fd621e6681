/*
 * Checks the half-float conversion in stages and then as a whole: single half floats, the sRGB
 * table against the curve computed directly, the tone mapping of chosen colours, and finally a
 * small padded picture. Inputs are built with a local half-float encoder, and expected bytes are
 * written out so that a change in any stage shows up. The last test also covers the log line, the
 * pass-through of 8-bit pictures and the refusals.
 */
#include "quillet/app/host/capture/hdr_converter.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::capture {
namespace {

std::uint16_t half(float v) {
  // Exact for the values used here: sign, exponent and ten mantissa bits.
  if (v == 0) return 0;
  int e = 0;
  const float m = std::frexp(std::fabs(v), &e);  // v = m × 2^e, m in [0.5, 1)
  // Doubling m brings it into [1, 2), and the part above 1 becomes the ten mantissa bits. For
  // 0.25, m is 0.5 and e is -1, so the mantissa is 0 and the exponent 13, giving 0x3400.
  const auto mantissa = static_cast<std::uint16_t>(std::lround((m * 2 - 1) * 1024));
  return static_cast<std::uint16_t>((v < 0 ? 0x8000 : 0) | ((e - 1 + 15) << 10) | mantissa);
}

// The curve computed directly, as the reference for the table lookup.
std::uint8_t srgb_reference(double c) {
  c = std::clamp(c, 0.0, 1.0);
  const double v = c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(v * 255));
}

TEST(HdrConverter, HalfFloats) {
  EXPECT_EQ(half_to_float(0x3c00), 1.0f);
  EXPECT_EQ(half_to_float(0x3800), 0.5f);
  EXPECT_EQ(half_to_float(0xc000), -2.0f);
  EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24)) << "subnormal";
  EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
  EXPECT_EQ(half(0.25f), 0x3400);
}

TEST(HdrConverter, SrgbBytesRoundAsTheCurve) {
  for (int i = 0; i <= 100000; ++i) {
    const double c = i / 100000.0;
    // Both sides get the value already rounded to float; otherwise a step close to a threshold
    // could fall on different sides.
    ASSERT_EQ(srgb_byte(static_cast<float>(c)), srgb_reference(static_cast<float>(c))) << c;
  }
  // Values outside [0, 1] must end at the first and last byte and not wrap.
  EXPECT_EQ(srgb_byte(-1), 0);
  EXPECT_EQ(srgb_byte(2), 255);
}

TEST(HdrConverter, PixelsScaledRolledOffAndEncoded) {
  struct Case {
    const char* name;
    float r, g, b, inverse;
    // Expected bytes in R, G, B order, as tone_map() returns the channels; the swap to BGRA
    // happens in convert().
    std::array<std::uint8_t, 3> rgb;
  };
  const Case cases[] = {
      // peak 1: m = 1 − 0.0625 / 0.5 = 0.875 on every channel, sRGB ≈ 0.9429
      {"scRGB white", 1, 1, 1, 1, {240, 240, 240}},
      {"below 0.75: only encoded", 0.5f, 0.25f, 0, 1, {188, 137, 0}},
      {"negatives become 0", -0.5f, 0.25f, -3, 1, {0, 137, 0}},
      {"white level 160 nits halves", 1, 0.5f, 0, 0.5f, {188, 137, 0}},
  };
  for (const auto& c : cases) {
    const auto lin = tone_map(c.r, c.g, c.b, c.inverse);
    EXPECT_EQ((std::array{srgb_byte(lin[0]), srgb_byte(lin[1]), srgb_byte(lin[2])}), c.rgb) << c.name;
  }
  // A very bright pixel keeps its hue: the same gain on every channel.
  const auto bright = tone_map(100, 50, 25, 1);
  EXPECT_NEAR(bright[0], 1 - 0.0625 / 99.5, 1e-6);
  EXPECT_NEAR(bright[0], 0.99937, 1e-5);
  EXPECT_FLOAT_EQ(bright[1] / bright[0], 0.5f);
  EXPECT_FLOAT_EQ(bright[2] / bright[0], 0.25f);
  // The roll-off meets the straight line at 0.75.
  EXPECT_FLOAT_EQ(tone_map(0.75f, 0, 0, 1)[0], 0.75f);
  // Just past the knee the result must still be close to 0.75, since a jump there would show as a
  // band in smooth gradients.
  EXPECT_NEAR(tone_map(0.7501f, 0, 0, 1)[0], 0.75f, 1e-4);
}

TEST(HdrConverter, ConvertsHalfFloatPicturesToBgraAndPassesEightBitOnes) {
  base::testing::LogCapture log;
  HdrConverter converter(2000 / 1000.0);  // a white level of 2000: 160 nits
  EXPECT_EQ(converter.inverse_sdr_white(), 0.5f);

  // 2 × 2 pixels, rows padded to 24 bytes.
  Bytes fp16(2 * 24, 0);
  auto put = [&](std::size_t x, std::size_t y, float r, float g, float b) {
    // Alpha is written as in a real picture, but the output's alpha is 255 whatever it holds.
    const std::uint16_t h[4] = {half(r), half(g), half(b), half(1)};
    std::memcpy(&fp16[y * 24 + x * 8], h, sizeof h);
  };
  put(0, 0, 1, 0.5f, 0);
  // Blue 2 at half scale is 1, which the roll-off takes to 0.875 and the encoding to 240, in the
  // first byte of the output pixel.
  put(1, 0, 0, 0, 2);
  put(0, 1, -1, 0, 0);
  put(1, 1, 2, 2, 2);
  auto out = converter.convert({fp16, 24, 2, 2}, PixelFormat::Rgba16Float);
  ASSERT_TRUE(out) << out.error().chain_text();
  // Output rows are packed, two pixels of four bytes, although the input rows carry eight bytes of
  // padding.
  ASSERT_EQ(out->pitch, 8u);
  const Bytes bgra(out->bytes.begin(), out->bytes.end());
  EXPECT_EQ(bgra, (Bytes{0, 137, 188, 255, 240, 0, 0, 255, 0, 0, 0, 255, 240, 240, 240, 255}));
  (void)converter.convert({fp16, 24, 2, 2}, PixelFormat::Rgba16Float);
  // Two conversions have run by now, so a single line shows that the second one did not announce
  // itself again.
  auto lines = log.lines_with("converting FP16 desktop to SDR on the CPU");
  ASSERT_EQ(lines.size(), 1u) << "once per opening";
  EXPECT_NE(lines[0].find("sdr_white_nits=160"), std::string::npos) << lines[0];

  const Bytes bgra8(16, 7);
  auto same = converter.convert({bgra8, 8, 2, 2}, PixelFormat::Bgra8);
  ASSERT_TRUE(same);
  // The same address shows that the bytes were not copied, so the result lives only as long as the
  // caller's picture.
  EXPECT_EQ(same->bytes.data(), bgra8.data()) << "8-bit pictures as they are";

  EXPECT_EQ(converter.convert({bgra8, 8, 2, 2}, PixelFormat{28}).error().chain_text(),
            "unsupported desktop pixel format: 28");
  // One byte fewer than the 24 + 16 that two rows need when the last one has no padding.
  EXPECT_FALSE(converter.convert({ByteView(fp16).first(39), 24, 2, 2}, PixelFormat::Rgba16Float))
      << "shorter than its rows";
}

}  // namespace
}  // namespace quillet::capture
