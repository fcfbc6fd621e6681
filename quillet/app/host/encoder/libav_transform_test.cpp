#include "quillet/app/host/encoder/libav_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/encoder/testing/h264_decoder.hpp"
#include "quillet/app/host/encoder/transform_encoder.hpp"

// libx265 3.5 keeps a few allocations for good at each open.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quillet::encoder {
namespace {

using proto::Codec;
using testing::desktop_frame;
using testing::H264Decoder;

constexpr std::uint32_t kW = 640, kH = 360;
constexpr auto kFrameTime = std::chrono::microseconds(33'333);

base::Result<std::unique_ptr<TransformEncoder>> software_encoder(Codec codec, base::Clock& clock,
                                                                 std::uint32_t kbps = 4000) {
  TransformSources sources;
  sources.push_back(make_libav_source(software_source(codec)));
  return create_hardware_transform(std::move(sources), codec, kW, kH, 30, kbps, nullptr, clock);
}

// Each picture in gives its coded frame out at once; forced keyframes are
// flagged, carry what a decoder joining there needs, and decode alone at
// full quality in the colours the converter made. A test for each encoder:
// their threads make the three together take minutes on a loaded machine.
class SoftwareEncoders : public ::testing::TestWithParam<Codec> {};

TEST_P(SoftwareEncoders, CodeEachPictureAtOnce) {
  const Codec codec = GetParam();
  base::ManualClock clock;
  auto made = software_encoder(codec, clock);
  ASSERT_TRUE(made) << made.error().chain_text();
  auto& enc = **made;
  EXPECT_EQ(enc.info(), (proto::EncoderInfo{.codec = codec, .name = std::string(software_encoder_name(codec)),
                                           .hardware = false, .width = kW, .height = kH}));
  EXPECT_EQ(enc.ltr_slots(), 0);
  H264Decoder stream(codec);
  int decoded = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    clock.advance(kFrameTime);
    const bool forced = i == 0 || i == 20;
    // The window typed into, then dragged: every frame moves.
    const Bytes source = desktop_frame(kW, kH, 40 + i);
    auto coded = enc.encode_frame(source, forced);
    ASSERT_TRUE(coded) << coded.error().chain_text();
    ASSERT_TRUE(coded->has_value()) << "no output for a picture";
    EXPECT_EQ((*coded)->keyframe, forced);
    auto picture = stream.decode((*coded)->data);
    ASSERT_TRUE(picture) << picture.error().chain_text();
    decoded += picture->has_value() ? 1 : 0;
    if (!forced) continue;
    if (codec != Codec::AV1) {
      EXPECT_TRUE(has_sequence_parameter_set(codec, (*coded)->data));
    }
    H264Decoder alone(codec);
    auto first = alone.decode((*coded)->data);
    ASSERT_TRUE(first && first->has_value()) << "a keyframe decodes alone";
    EXPECT_GE(testing::psnr_bgr((*first)->bgra, source), 35.0);
    EXPECT_EQ((*first)->primaries, 1);
    EXPECT_EQ((*first)->matrix, 1);
    EXPECT_TRUE((*first)->limited_range);
  }
  EXPECT_EQ(decoded, 30);
  auto short_frame = enc.encode_frame(Bytes(std::size_t{kW} * kH * 4 - 1), false);
  ASSERT_FALSE(short_frame);
  EXPECT_TRUE(short_frame.error().chain_text().starts_with("invalid source image: "));
}

INSTANTIATE_TEST_SUITE_P(LibavTransform, SoftwareEncoders, ::testing::Values(Codec::H264, Codec::H265, Codec::AV1),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                           std::string name(software_encoder_name(info.param));
                           std::ranges::replace(name, '-', '_');  // a test's name takes no dash
                           return name;
                         });

// Mean coded size of `n` noisy frames, which need every bit they are given.
double mean_size(TransformEncoder& enc, base::ManualClock& clock, int n, std::uint32_t seed) {
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    clock.advance(kFrameTime);
    auto coded = enc.encode_frame(testing::noise_picture(kW, kH, seed + static_cast<std::uint32_t>(i)), false);
    if (coded && *coded) total += (*coded)->data.size();
  }
  return static_cast<double>(total) / n;
}

// The others keep their opening rate, which the send budget still bounds.
TEST(LibavTransform, Libx264FollowsANewBitrate) {
  base::ManualClock clock;
  auto made = software_encoder(Codec::H264, clock, 4000);
  ASSERT_TRUE(made);
  auto& enc = **made;
  const double before = mean_size(enc, clock, 8, 1);
  enc.set_bitrate(800);
  (void)mean_size(enc, clock, 2, 50);  // the rate control settles
  const double after = mean_size(enc, clock, 8, 100);
  EXPECT_LT(after, before / 2.5) << before << " → " << after;
}

}  // namespace
}  // namespace quillet::encoder
