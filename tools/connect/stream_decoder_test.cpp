#include "tools/connect/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/pipeline/video_packet.hpp"
#include "tools/connect/video_decoder.hpp"
#include "tools/xpattern/pattern.hpp"

namespace quillet::tools::connect {
namespace {

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 352;

// quillet-xpattern's monitor 0 coded as the host codes it: each frame a new
// band over the still picture, behind its video header as the console gets
// it (no frame length).
class CodedPattern {
 public:
  CodedPattern() {
    auto enc = encoder::create_openh264_encoder(kWidth, kHeight, 30, 8000);
    EXPECT_TRUE(enc.has_value());
    if (enc) encoder_ = std::move(*enc);
  }

  struct Frame {
    Bytes packet;
    std::uint64_t drawn_us = 0;
  };
  // The next frame; `reference`: the frame it is said to be predicted from
  // (by default the one before).
  Frame next(bool keyframe = false, std::optional<std::uint32_t> reference = std::nullopt) {
    for (;;) {
      Bytes picture = still_;
      const std::uint64_t t = xpattern::monotonic_micros();
      xpattern::draw_band(picture, kWidth, kHeight, frame_++, t);
      auto coded = encoder_->encode_frame(picture, keyframe || seq_ == 0);
      if (!coded || !*coded) continue;  // skipped by the rate control
      ++seq_;
      Bytes p = pipeline::video_packet({.keyframe = (*coded)->keyframe,
                                        .seq = seq_,
                                        .width = kWidth,
                                        .height = kHeight,
                                        .reference = reference ? reference : std::optional(seq_ - 1)},
                                       (*coded)->data);
      p.erase(p.begin(), p.begin() + 4);
      return Frame{std::move(p), t};
    }
  }
  [[nodiscard]] std::uint32_t seq() const { return seq_; }
  [[nodiscard]] const Bytes& still() const { return still_; }

 private:
  std::unique_ptr<encoder::OpenH264Encoder> encoder_;
  Bytes still_ = xpattern::still_picture(0, kWidth, kHeight);
  std::uint64_t frame_ = 0;
  std::uint32_t seq_ = 0;
};

// PSNR in dB of the RGB rows from `from_row` of a PPM against a BGRA picture.
double psnr_below(const std::filesystem::path& ppm, const Bytes& bgra, unsigned from_row) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  unsigned w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  const std::vector<char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = from_row; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = static_cast<unsigned char>(rgb[(y * w + x) * 3 + c]);
        const double b = bgra[(y * w + x) * 4 + 2 - c];
        sum += (a - b) * (a - b);
        ++n;
      }
    }
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(sum / static_cast<double>(n), 1e-9));
}

TEST(StreamDecoder, PatternBlocksReadBackFromEveryDecodedPicture) {
  CodedPattern coded;
  auto decoder = VideoDecoder::create();
  ASSERT_TRUE(decoder.has_value());
  for (int i = 0; i < 20; ++i) {
    auto frame = coded.next();
    auto header = read_video_header(frame.packet);
    ASSERT_TRUE(header.has_value());
    auto picture = (*decoder)->decode(ByteView(frame.packet).subspan(header->size));
    ASSERT_TRUE(picture.has_value()) << picture.error().chain_text();
    ASSERT_TRUE(picture->has_value());
    const Picture& p = **picture;
    EXPECT_EQ(xpattern::read_draw_time(p.y, p.y_stride, p.width, p.height), frame.drawn_us) << "frame " << i;
  }
}

TEST(StreamDecoder, ReportsEachDecodedFrameCountsItAndKeepsTheLatestPicture) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "stream-decoder-snapshot";
  std::filesystem::create_directories(dir);
  const auto ppm = dir / "stream-0.ppm";
  std::filesystem::remove(ppm);
  auto decoder = StreamDecoder::create({.latency = true, .snapshot = ppm});
  ASSERT_TRUE(decoder.has_value());
  CodedPattern coded;
  for (int i = 0; i < 30; ++i) {
    auto frame = coded.next();
    const Reply reply = (*decoder)->decode(frame.packet);
    EXPECT_EQ(reply.decoded, coded.seq());
    EXPECT_FALSE(reply.request_keyframe);
  }
  const StreamFigures f = (*decoder)->take_figures();
  EXPECT_EQ(f.frames, 30U);
  EXPECT_EQ(f.new_frames, 30U);
  EXPECT_EQ(f.keyframes, 1U);
  EXPECT_EQ(f.errors, 0U);
  EXPECT_EQ(f.width, kWidth);
  EXPECT_EQ(f.height, kHeight);
  EXPECT_GT(f.new_bytes, 0U);
  ASSERT_EQ(f.latency_ms.size(), 30U) << "every picture's draw time read";
  ASSERT_EQ(f.decode_ms.size(), 30U);
  for (double ms : f.latency_ms) EXPECT_LT(ms, 10'000);
  EXPECT_EQ((*decoder)->take_figures().new_frames, 0U) << "a second's figures start again";
  EXPECT_EQ((*decoder)->summary().latency_ms.size(), 30U);

  // The first picture was kept; its still part is the picture drawn.
  ASSERT_TRUE(std::filesystem::exists(ppm));
  EXPECT_GE(psnr_below(ppm, coded.still(), xpattern::band_rows(kHeight) + 16), 35.0);
}

// What one step feeds the decoder, and what comes of it.
enum class Step { Frame, Keyframe, Skip, Junk, BadHeader, Lost, BrokenReference };
struct Expect {
  Step step;
  bool decoded;
  bool keyframe_request;
};

TEST(StreamDecoder, AStreamThatCantBeDecodedAsksForOneKeyframeAndWaitsForIt) {
  struct Case {
    const char* name;
    std::vector<Expect> steps;
    std::uint64_t errors;
    std::uint64_t behind = 0;
  };
  const std::vector<Case> cases{
      {"starting without a keyframe",
       {{Step::Skip, false, false}, {Step::Frame, false, true}, {Step::Frame, false, false},
        {Step::Keyframe, true, false}, {Step::Frame, true, false}},
       0},
      {"a frame whose reference never arrived",
       {{Step::Keyframe, true, false}, {Step::Frame, true, false}, {Step::Skip, false, false},
        {Step::Frame, false, true}, {Step::Frame, false, false}, {Step::Keyframe, true, false},
        {Step::Frame, true, false}},
       1},
      {"a reference that was never decoded",
       {{Step::Keyframe, true, false}, {Step::BrokenReference, false, true}, {Step::Keyframe, true, false}},
       1},
      {"coded data the decoder refuses",
       {{Step::Keyframe, true, false}, {Step::Junk, false, true}, {Step::Frame, false, false},
        {Step::Keyframe, true, false}},
       1},
      {"a bad header",
       {{Step::Keyframe, true, false}, {Step::BadHeader, false, true}, {Step::BadHeader, false, false},
        {Step::Keyframe, true, false}},
       2},
      // While a keyframe is awaited, a dropped packet may have been it.
      {"a packet dropped before the decoder",
       {{Step::Lost, false, true}, {Step::Keyframe, true, false}, {Step::Lost, false, true},
        {Step::Lost, false, true}, {Step::Frame, false, false}, {Step::Keyframe, true, false}},
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = StreamDecoder::create({});
    ASSERT_TRUE(decoder.has_value());
    CodedPattern coded;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Expect& e = c.steps[i];
      Reply reply;
      switch (e.step) {
        case Step::Frame: reply = (*decoder)->decode(coded.next().packet); break;
        case Step::Keyframe: reply = (*decoder)->decode(coded.next(true).packet); break;
        case Step::Skip: (void)coded.next(); continue;
        case Step::Junk: {
          auto frame = coded.next();
          for (std::size_t b = 24 + 6; b < frame.packet.size(); ++b) frame.packet[b] = static_cast<std::uint8_t>(b * 7);
          reply = (*decoder)->decode(frame.packet);
          break;
        }
        case Step::BadHeader: {
          auto frame = coded.next();
          frame.packet[0] = 2;  // not a video packet's kind
          reply = (*decoder)->decode(frame.packet);
          break;
        }
        case Step::Lost: reply = (*decoder)->lost(); break;
        case Step::BrokenReference: reply = (*decoder)->decode(coded.next(false, coded.seq() + 50).packet); break;
      }
      EXPECT_EQ(reply.decoded.has_value(), e.decoded);
      if (reply.decoded) {
        EXPECT_EQ(*reply.decoded, coded.seq());
      }
      EXPECT_EQ(reply.request_keyframe, e.keyframe_request);
    }
    const StreamFigures figures = (*decoder)->take_figures();
    EXPECT_EQ(figures.errors, c.errors);
    EXPECT_EQ(figures.behind, c.behind);
  }
}

TEST(StreamDecoder, Spread) {
  EXPECT_EQ(spread({}), std::nullopt);
  auto s = spread({5, 1, 4, 2, 3});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->median_ms, 3);
  EXPECT_EQ(s->p95_ms, 5);
  EXPECT_EQ(s->samples, 5U);
}

}  // namespace
}  // namespace quillet::tools::connect
