/*
 * Runs frames through the pipeline into an encoder that records what it receives, so the tests can
 * compare bytes, planes and call counts instead of coded video. Frames come from memory or from a
 * fake device that counts its read-backs. The cases cover the ways a frame can go: passed on as it
 * is, trimmed, resized, converted to 4:2:0 or handed over as a texture, along with the errors for
 * short buffers and failed read-backs.
 */
#include "quillet/app/host/pipeline/downscale.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"

namespace quillet::pipeline {
namespace {

using encoder::testing::desktop_picture;

// Records what it is handed instead of coding it.
class RecordingEncoder final : public encoder::VideoEncoder {
 public:
  RecordingEncoder(std::uint32_t w, std::uint32_t h, bool textures = false) : textures_(textures) {
    info_.name = "recorder";
    info_.width = w;
    info_.height = h;
  }
  const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t) override {}
  std::uint8_t ltr_slots() const override { return 0; }
  void set_reference_control(encoder::ReferenceControl) override {}
  bool takes_textures() const override { return textures_; }
  encoder::EncodeResult encode_frame(std::span<const std::uint8_t> bgra, bool force_keyframe) override {
    ++frames;
    // Kept for comparing addresses, which shows whether the pixels were copied on the way; the
    // contents are copied below, so the tests can read them after the call.
    handed = bgra.data();
    bytes.assign(bgra.begin(), bgra.end());
    // Each entry point returns a different byte: 1 for BGRA, 2 for a texture, 3 for planes.
    return encoder::EncodedFrame{.data = {1}, .keyframe = force_keyframe};
  }
  bool takes_i420() const override { return i420; }
  encoder::EncodeResult encode_i420(const encoder::I420View& picture, bool force_keyframe) override {
    ++planes;
    y.assign(picture.y.begin(), picture.y.end());
    u.assign(picture.u.begin(), picture.u.end());
    v.assign(picture.v.begin(), picture.v.end());
    return encoder::EncodedFrame{.data = {3}, .keyframe = force_keyframe};
  }
  encoder::EncodeResult encode_texture(const capture::GpuTexture& texture, bool force_keyframe) override {
    // Without textures the call goes to the base class, whose refusal the last test checks.
    if (!textures_) return VideoEncoder::encode_texture(texture, force_keyframe);
    ++textures;
    return encoder::EncodedFrame{.data = {2}, .keyframe = force_keyframe};
  }

  int frames = 0, textures = 0, planes = 0;
  const std::uint8_t* handed = nullptr;
  std::vector<std::uint8_t> bytes;
  bool i420 = false;  // takes pictures converted beforehand
  std::vector<std::uint8_t> y, u, v;

 private:
  proto::EncoderInfo info_;
  bool textures_;
};

// The state owns the encoder, and the raw pointer lets a test look into it while the state lives.
// The pointer is declared first because members are initialised in that order and the state is
// built from it.
struct Pipeline {
  RecordingEncoder* encoder;
  EncoderState state;
  Pipeline(std::uint32_t w, std::uint32_t h, std::uint32_t workers = 4, bool gpu = false)
      : encoder(new RecordingEncoder(w, h, gpu)), state(std::unique_ptr<encoder::VideoEncoder>(encoder), gpu, workers) {}
};

boost::intrusive_ptr<capture::CapturedFrame> memory_frame(const std::vector<std::uint8_t>& picture, std::uint32_t w,
                                                          std::uint32_t h) {
  boost::intrusive_ptr frame(new capture::CapturedFrame(w, h, base::TimePoint{}));
  auto px = frame->fill_pixels();
  // The copy is bounded by the picture alone, so the picture must not be larger than the w × h
  // frame.
  std::copy(picture.begin(), picture.end(), px.begin());
  return frame;
}

TEST(DownscaleFrame, PassesOneExtraRowByTheFramesOwnBytes) {
  auto picture = desktop_picture(1920, 1081);
  auto frame = memory_frame(picture, 1920, 1081);
  Pipeline p(1920, 1080);
  auto out = downscale_frame(p.state, *frame, true);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_TRUE((*out)->keyframe);
  // The same address shows that the frame's own pixels arrived, and the empty buffer below that
  // the state was not used for a copy.
  EXPECT_EQ(p.encoder->handed, frame->pixels()->data());  // no copy
  EXPECT_EQ(p.encoder->bytes.size(), 1920u * 1080 * 4);
  EXPECT_TRUE(p.state.downscale_buffer.empty());
}

TEST(DownscaleFrame, CopiesRowsWithoutAnExtraColumn) {
  auto picture = desktop_picture(1921, 1081);
  auto frame = memory_frame(picture, 1921, 1081);
  Pipeline p(1920, 1080);
  auto out = downscale_frame(p.state, *frame, false);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_FALSE((*out)->keyframe);
  ASSERT_EQ(p.encoder->bytes.size(), 1920u * 1080 * 4);
  // With a wrong pitch, row y would be off by y pixels, so row 0 alone would prove nothing and the
  // last row shows the largest shift.
  for (std::size_t y : {0u, 1u, 540u, 1079u}) {
    EXPECT_TRUE(std::equal(p.encoder->bytes.begin() + static_cast<std::ptrdiff_t>(y * 1920 * 4),
                           p.encoder->bytes.begin() + static_cast<std::ptrdiff_t>((y + 1) * 1920 * 4),
                           picture.begin() + static_cast<std::ptrdiff_t>(y * 1921 * 4)))
        << "row " << y;
  }
}

TEST(DownscaleFrame, ResizesAnyOtherSizeAsTheResamplerWould) {
  struct Case {
    std::uint32_t fw, fh, w, h;
  };
  // One case enlarges and one shrinks; 1922 columns are two too many for 1920, which is past the
  // trim and must go through the resampler.
  for (auto c : {Case{40, 40, 64, 64}, Case{1920, 1080, 1280, 720}, Case{1922, 1080, 1920, 1080}}) {
    SCOPED_TRACE(::testing::Message() << c.fw << "x" << c.fh << " -> " << c.w << "x" << c.h);
    auto picture = desktop_picture(c.fw, c.fh);
    Pipeline p(c.w, c.h);
    // The temporary frame lives until the end of this statement, which is enough because the
    // recorder keeps its own copy of the bytes.
    auto out = downscale_frame(p.state, *memory_frame(picture, c.fw, c.fh), false);
    ASSERT_TRUE(out && out->has_value());
    std::vector<std::uint8_t> want(std::size_t{c.w} * c.h * 4);
    ResampleScratch scratch;
    // The reference is a single call over the full source height, so any seam left by the bands
    // would show as a difference.
    ASSERT_TRUE(resample_catmull_rom({picture, c.fw, c.fh}, {0, static_cast<double>(c.fh)}, c.w, c.h, want, scratch));
    EXPECT_TRUE(p.encoder->bytes == want);
  }
}

// For an encoder that takes 4:2:0 the pipeline converts, in bands on its
// workers, exactly what it would have handed over as BGRA.
TEST(DownscaleFrame, ConvertsForAnEncoderThatTakes420WhatItWouldHaveHandedOver) {
  struct Case {
    std::uint32_t fw, fh, w, h, workers;
  };
  // In order: an extra row, an extra column, a resize, a small resize (66 is two columns over 64),
  // and a picture already at the encoder's size with one worker.
  for (auto c : {Case{1920, 1081, 1920, 1080, 4}, Case{1921, 1080, 1920, 1080, 4}, Case{1920, 1080, 1280, 720, 4},
                 Case{66, 67, 64, 66, 4}, Case{200, 100, 200, 100, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.fw << "x" << c.fh << " -> " << c.w << "x" << c.h);
    auto picture = desktop_picture(c.fw, c.fh);
    auto frame = memory_frame(picture, c.fw, c.fh);
    // The first pipeline records the BGRA that would have been handed over; converting that in one
    // pass below gives the planes expected from the second.
    Pipeline bgra(c.w, c.h, c.workers);
    ASSERT_TRUE(downscale_frame(bgra.state, *frame, false));
    Pipeline planar(c.w, c.h, c.workers);
    planar.encoder->i420 = true;
    auto out = downscale_frame(planar.state, *frame, true);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_TRUE((*out)->keyframe);
    EXPECT_EQ(planar.encoder->planes, 1);
    // No BGRA call may come beside the one with planes, or the picture would be coded twice.
    EXPECT_EQ(planar.encoder->frames, 0);
    const std::size_t chroma = std::size_t{encoder::chroma_size(c.w)} * encoder::chroma_size(c.h);
    std::vector<std::uint8_t> y(std::size_t{c.w} * c.h), u(chroma), v(chroma);
    ASSERT_TRUE(encoder::bgra_to_i420(bgra.encoder->bytes, c.w, c.h, y, u, v));
    EXPECT_TRUE(planar.encoder->y == y);
    EXPECT_TRUE(planar.encoder->u == u);
    EXPECT_TRUE(planar.encoder->v == v);
  }
}

TEST(DownscaleFrame, RefusesPixelsShortOfTheSize) {
  struct Case {
    std::uint32_t fw, fh, w, h;
  };
  // Resized, and trimmed by a column: both read more rows than they are given.
  for (auto c : {Case{100, 80, 64, 64}, Case{65, 64, 64, 64}}) {
    // 100x80 gets 79 × 400 = 31600 bytes where the resize needs 32000; 65x64 gets 63 × 260 = 16380
    // where the trim needs 16636.
    std::vector<std::uint8_t> picture(std::size_t{c.fw} * (c.fh - 1) * 4);  // a row short
    Pipeline p(c.w, c.h);
    auto out = encode_pixels(p.state, {picture, c.fw, c.fh}, false);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().chain_text().starts_with("invalid source image: the buffer holds")) << out.error().chain_text();
    // The size check has to stop the picture before the encoder is called.
    EXPECT_EQ(p.encoder->frames, 0);
  }
}

// A device whose textures are pictures in memory; counts its read-backs.
class FakeDevice final : public capture::GpuDevice {
 public:
  struct Texture final : capture::DeviceTexture {
    std::vector<std::uint8_t> bytes;
  };
  base::Result<void> read_texture(const capture::GpuTexture& texture,
                                  const std::function<void(const capture::ImageView&)>& read) override {
    // Counted before the failure test, so a read-back that fails is counted too.
    ++reads;
    if (fail) return base::fail("Map");
    // The cast relies on the handle being this class's own Texture, which is what fake_texture
    // makes.
    const auto& t = static_cast<const Texture&>(*texture.handle);
    // The view points into the texture's bytes and its rows are packed, so the pitch is the width
    // × 4.
    read(capture::ImageView{t.bytes, std::size_t{texture.width} * 4, texture.width, texture.height});
    return {};
  }
  std::atomic<int> reads{0};
  bool fail = false;
};

capture::GpuTexture fake_texture(const std::shared_ptr<FakeDevice>& device, std::uint32_t w, std::uint32_t h) {
  auto t = std::make_shared<FakeDevice::Texture>();
  t->bytes = desktop_picture(w, h);
  return {device, t, w, h, capture::Rotation::None};
}

TEST(DownscaleFrame, HandsTexturesOnlyToAnEncoderBuiltForThem) {
  auto device = std::make_shared<FakeDevice>();
  {
    // The frame is twice as wide as the encoder's picture, yet it must arrive as a texture with no
    // read-back, since scaling is then left to the encoder.
    capture::CapturedFrame frame(fake_texture(device, 128, 96), base::TimePoint{});
    Pipeline gpu(64, 64, 1, true);
    auto out = downscale_frame(gpu.state, frame, true);
    ASSERT_TRUE(out && out->has_value());
    EXPECT_EQ(gpu.encoder->textures, 1);
    EXPECT_EQ(gpu.encoder->frames, 0);
    EXPECT_EQ(device->reads.load(), 0);
  }
  {
    capture::CapturedFrame frame(fake_texture(device, 128, 96), base::TimePoint{});
    // The encoder has the frame's size, so the bytes read back must arrive unchanged.
    Pipeline memory(128, 96, 1, false);
    auto out = downscale_frame(memory.state, frame, false);
    ASSERT_TRUE(out && out->has_value());
    // The device is shared by the three blocks: the count was still 0 after the first, so this 1
    // is the second block's read-back.
    EXPECT_EQ(device->reads.load(), 1);
    EXPECT_EQ(memory.encoder->bytes, desktop_picture(128, 96));
  }
  {
    device->fail = true;
    capture::CapturedFrame frame(fake_texture(device, 128, 96), base::TimePoint{});
    Pipeline memory(128, 96, 1, false);
    auto out = downscale_frame(memory.state, frame, false);
    ASSERT_FALSE(out);
    // The device's own error comes last in the chain, behind the context added by the read-back.
    EXPECT_EQ(out.error().chain_text(), "reading the frame back from the GPU: Map");
  }
}

TEST(VideoEncoder, TakesNoTextureNorPlanesUnlessItSaysSo) {
  auto device = std::make_shared<FakeDevice>();
  RecordingEncoder memory_only(64, 64);
  auto out = memory_only.encode_texture(fake_texture(device, 64, 64), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "this encoder only takes frames in memory");
  // The qualified call skips the recorder's override and reaches the base class's default.
  auto planes = memory_only.VideoEncoder::encode_i420({}, false);
  ASSERT_FALSE(planes);
  EXPECT_EQ(planes.error().message(), "this encoder only takes BGRA frames");
}

}  // namespace
}  // namespace quillet::pipeline
