/*
 * Checks Converter's output against values worked out by hand: the downmix for several channel
 * counts, the sign of integer samples, the plain copy, and resampling over a second of sound. Most
 * inputs are built by frame_of, which writes floats as little-endian samples, the reverse of what
 * the converter reads. Sound at 48 kHz gives one output frame for each input frame, so those tests
 * look at single frames, while the resampling test keeps one converter through all its fragments.
 */
#include "quillet/app/host/audio/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quillet::audio {
namespace {

// One frame whose channel i holds `values[i]`, in `format`'s sample form.
Bytes frame_of(const std::vector<float>& values, SampleFormat sample) {
  Bytes out;
  for (float v : values) {
    switch (sample) {
      case SampleFormat::F32: {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
        break;
      }
      case SampleFormat::I16: {
        // Integer forms take values from -1 up to but not including 1: at 1.0 this would be 32768,
        // one more than 16 bits can hold.
        const auto s = static_cast<std::int16_t>(std::lround(v * 32768.0F));
        out.push_back(static_cast<std::uint8_t>(s));
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
        break;
      }
      case SampleFormat::I24: {
        const auto s = static_cast<std::int32_t>(std::lround(v * 8388608.0F));
        // Low byte first; the top byte of the 32 is left off, as it only repeats the sign.
        for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * i)));
        break;
      }
      case SampleFormat::I32: {
        const auto s = static_cast<std::int32_t>(std::llround(static_cast<double>(v) * 2147483648.0));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * i)));
        break;
      }
    }
  }
  return out;
}

std::uint32_t width(SampleFormat f) { return f == SampleFormat::I16 ? 2 : f == SampleFormat::I24 ? 3 : 4; }

TEST(Converter, MixesChannelsDownToStereo) {
  // Channel i carries (i + 1) / 16; the low-frequency channel (3) and
  // channels past the eighth never count.
  struct Case {
    std::uint16_t channels;
    float left;
    float right;
  };
  // Sixteenths are exact in all four sample forms, and the largest, 10/16 for the tenth channel,
  // stays below 1.
  const auto c = [](int i) { return static_cast<float>(i + 1) / 16; };
  const float k = 0.70710677F;
  // Eight and ten channels expect the same result, which shows that the last two are ignored.
  const Case cases[] = {
      {1, c(0), c(0)},
      {2, c(0), c(1)},
      {4, (c(0) + k * c(2)) / 1.7071068F, (c(1) + k * c(2)) / 1.7071068F},
      {6, (c(0) + k * (c(2) + c(4))) / 2.4142137F, (c(1) + k * (c(2) + c(5))) / 2.4142137F},
      {8, (c(0) + k * (c(2) + c(4) + c(6))) / 3.1213202F, (c(1) + k * (c(2) + c(5) + c(7))) / 3.1213202F},
      {10, (c(0) + k * (c(2) + c(4) + c(6))) / 3.1213202F, (c(1) + k * (c(2) + c(5) + c(7))) / 3.1213202F},
  };
  for (SampleFormat sample : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32}) {
    for (const Case& t : cases) {
      SCOPED_TRACE(::testing::Message() << sample_format_name(sample) << " " << t.channels << " channels");
      std::vector<float> values;
      for (int i = 0; i < t.channels; ++i) values.push_back(c(i));
      const Bytes frame = frame_of(values, sample);
      // The block size is channels times sample width, so the frames have no padding. Of these
      // cases, F32 with two channels takes the copying path and the others go through mix.
      Converter converter(StreamFormat{t.channels, t.channels * width(sample), kRate, sample});
      std::vector<float> out;
      converter.append(frame, 1, false, out);
      ASSERT_EQ(out.size(), 2U);
      EXPECT_NEAR(out[0], t.left, 1e-4);
      EXPECT_NEAR(out[1], t.right, 1e-4);
    }
  }
}

TEST(Converter, NegativeIntegerSamplesKeepTheirSign) {
  for (SampleFormat sample : {SampleFormat::I16, SampleFormat::I24, SampleFormat::I32}) {
    Converter converter(StreamFormat{2, 2 * width(sample), kRate, sample});
    std::vector<float> out;
    // In 24 bits -0.5 is C00000, which would read as 1.5 if the sign were not extended.
    converter.append(frame_of({-0.5F, -1.0F}, sample), 1, false, out);
    EXPECT_NEAR(out[0], -0.5F, 1e-4) << sample_format_name(sample);
    EXPECT_NEAR(out[1], -1.0F, 1e-4) << sample_format_name(sample);
  }
}

TEST(Converter, StereoFloatsAt48kPassUnchangedAndHolesAreZeros) {
  Converter converter(StreamFormat{});
  const std::vector<float> in{0.25F, -0.5F, 0.75F, -1.0F};
  Bytes bytes(in.size() * 4);
  std::memcpy(bytes.data(), in.data(), bytes.size());
  // The 9.0 already there must survive, since append adds to the buffer and doesn't replace it.
  std::vector<float> out{9.0F};
  converter.append(bytes, 2, false, out);
  converter.append({}, 3, true, out);
  EXPECT_EQ(out, (std::vector<float>{9.0F, 0.25F, -0.5F, 0.75F, -1.0F, 0, 0, 0, 0, 0, 0}));
}

// A device at 44.1 kHz with six 24-bit channels: a 1 kHz tone in the front
// left comes out at 48 kHz, still 1 kHz, in the left channel only, across
// fragment edges without a seam.
TEST(Converter, Resamples44100SixChannelI24To48k) {
  constexpr std::size_t kIn = 44100;
  // Six channels of 3 bytes make the 18 bytes per frame.
  Converter converter(StreamFormat{6, 18, 44100, SampleFormat::I24});
  std::vector<float> out;
  for (std::size_t start = 0; start < kIn; start += 441) {  // 10 ms fragments
    Bytes fragment;
    for (std::size_t i = start; i < start + 441; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 44100));
      const Bytes f = frame_of({v, 0, 0, 0.9F, 0, 0}, SampleFormat::I24);  // the LFE channel is dropped
      fragment.insert(fragment.end(), f.begin(), f.end());
    }
    converter.append(fragment, 441, false, out);
  }
  // The count comes to 47999: the next output lies between the last input frame and one that never
  // comes.
  ASSERT_NEAR(static_cast<double>(out.size()) / 2, 48000.0, 1.0);
  // Each output frame is the input at its own instant.
  double worst = 0;
  for (std::size_t j = 0; j + 1 < out.size() / 2; ++j) {
    const double t = static_cast<double>(j) / 48000;
    // The front left has weight 1 in the six-channel mix, so it is scaled by the divisor alone.
    const double expected = 0.5 * std::sin(2 * M_PI * 1000.0 * t) / 2.4142137;
    worst = std::max(worst, std::fabs(out[2 * j] - expected));
    ASSERT_EQ(out[2 * j + 1], 0.0F);
  }
  // The first fragment ends at about -0.029 after mixing. Interpolating from zero at that edge
  // would be off by about 0.027 and fail here.
  EXPECT_LT(worst, 0.01);
}

}  // namespace
}  // namespace quillet::audio
