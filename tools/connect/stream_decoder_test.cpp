/*
 * Runs really coded pictures of the test pattern through VideoDecoder and StreamDecoder and checks
 * the replies, figures and snapshot. CodedPattern draws a picture, codes it with OpenH264 or
 * through LibavPictureEncoder, and puts a media header before it; the tests then pass the packet
 * on, withhold it or damage it. Sequences advance for withheld frames too, so the next frame names
 * a reference the decoder never saw. The draw time travels in the pixels themselves, so reading it
 * back after decoding checks the path from drawing to picture.
 */
#include "tools/connect/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/pipeline/video_packet.hpp"
#include "tools/connect/video_decoder.hpp"
#include "tools/xpattern/pattern.hpp"

// libx265 3.5 keeps a few allocations for good at each open.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quillet::tools::connect {
namespace {

// Both sizes are multiples of 16 (40 by 22 macroblocks), so H.264 needs no cropping at the edges.
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 352;

// libavcodec's software H.265 and AV1 encoders, set for real time: each
// picture in gives its coded frame out at once, a keyframe when asked.
class LibavPictureEncoder {
 public:
  // A missing encoder or a failed open leaves context_ null, which ready() reports; encode() needs
  // a context that opened.
  LibavPictureEncoder(proto::Codec codec, unsigned width, unsigned height) : width_(width), height_(height) {
    const bool hevc = codec == proto::Codec::H265;
    const AVCodec* found = avcodec_find_encoder_by_name(hevc ? "libx265" : "libaom-av1");
    if (found == nullptr) return;
    context_ = avcodec_alloc_context3(found);
    context_->width = static_cast<int>(width);
    context_->height = static_cast<int>(height);
    // One tick is one frame at 30 a second, which is why pts_ simply counts up by one.
    context_->time_base = {1, 30};
    context_->framerate = {30, 1};
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->bit_rate = 4'000'000;
    // Far longer than the frames a test codes, so this interval brings no keyframe of its own in
    // the middle of one.
    context_->gop_size = 600;
    // B-frames are predicted from later pictures, so the encoder would have to hold frames back,
    // and encode() wants each one out at once.
    context_->max_b_frames = 0;
    context_->color_range = AVCOL_RANGE_MPEG;
    context_->colorspace = AVCOL_SPC_BT709;
    context_->color_primaries = AVCOL_PRI_BT709;
    context_->color_trc = AVCOL_TRC_BT709;
    if (hevc) {
      av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
      av_opt_set(context_->priv_data, "forced-idr", "1", 0);
      // Parameter sets before every keyframe, so that one decodes alone.
      av_opt_set(context_->priv_data, "x265-params", "log-level=error:repeat-headers=1", 0);
    } else {
      av_opt_set(context_->priv_data, "usage", "realtime", 0);
      av_opt_set(context_->priv_data, "cpu-used", "8", 0);
      // No lookahead: otherwise the encoder would collect pictures before giving the first one
      // out.
      av_opt_set(context_->priv_data, "lag-in-frames", "0", 0);
    }
    // Freeing also sets context_ to null, so a failed open looks the same to ready() as a missing
    // encoder.
    if (avcodec_open2(context_, found, nullptr) < 0) avcodec_free_context(&context_);
    y_.resize(std::size_t{width} * height);
    u_.resize(std::size_t{encoder::chroma_size(width)} * encoder::chroma_size(height));
    v_.resize(u_.size());
  }
  ~LibavPictureEncoder() { avcodec_free_context(&context_); }
  LibavPictureEncoder(const LibavPictureEncoder&) = delete;
  LibavPictureEncoder& operator=(const LibavPictureEncoder&) = delete;

  [[nodiscard]] bool ready() const { return context_ != nullptr; }

  encoder::EncodeResult encode(ByteView bgra, bool keyframe) {
    QUILLET_TRY(encoder::bgra_to_i420(bgra, width_, height_, y_, u_, v_));
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(width_);
    frame->height = static_cast<int>(height_);
    // The frame only borrows these planes. It has no reference-counted buffers, so libavcodec
    // copies the data when it is sent, freeing the frame leaves the vectors alone, and the next
    // call can write over them.
    frame->data[0] = y_.data();
    frame->data[1] = u_.data();
    frame->data[2] = v_.data();
    frame->linesize[0] = static_cast<int>(width_);
    frame->linesize[1] = frame->linesize[2] = static_cast<int>(encoder::chroma_size(width_));
    frame->pts = pts_++;
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(context_, frame);
    av_frame_free(&frame);
    if (sent < 0) return base::fail("send_frame ({})", sent);
    AVPacket* packet = av_packet_alloc();
    const int rc = avcodec_receive_packet(context_, packet);
    // Stays empty when the encoder wants more input (EAGAIN), which is no error: next() then draws
    // and codes another picture.
    encoder::EncodeResult out = std::nullopt;
    if (rc == 0) {
      out = encoder::EncodedFrame{.data = Bytes(packet->data, packet->data + packet->size),
                                  .keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0};
    } else if (rc != AVERROR(EAGAIN)) {
      out = base::fail("receive_packet ({})", rc);
    }
    av_packet_free(&packet);
    return out;
  }

 private:
  AVCodecContext* context_ = nullptr;
  unsigned width_, height_;
  Bytes y_, u_, v_;
  std::int64_t pts_ = 0;
};

// quillet-xpattern's monitor 0 coded as the host codes it: each frame a new
// band over the still picture, behind its video header as the console gets
// it (no frame length). H.264 on OpenH264, H.265 and AV1 on libavcodec.
class CodedPattern {
 public:
  // The checks are EXPECT and not ASSERT because ASSERT returns from the function, which a
  // constructor doesn't allow.
  explicit CodedPattern(proto::Codec codec = proto::Codec::H264) : codec_(codec) {
    if (codec == proto::Codec::H264) {
      auto enc = encoder::create_openh264_encoder(kWidth, kHeight, 30, 8000);
      EXPECT_TRUE(enc.has_value());
      if (enc) openh264_ = std::move(*enc);
    } else {
      libav_ = std::make_unique<LibavPictureEncoder>(codec, kWidth, kHeight);
      EXPECT_TRUE(libav_->ready());
    }
  }

  struct Frame {
    Bytes packet;
    std::uint64_t drawn_us = 0;
  };
  // The next frame; `reference`: the frame it is said to be predicted from
  // (by default the one before).
  Frame next(bool keyframe = false, std::optional<std::uint32_t> reference = std::nullopt) {
    // A picture that gives no coded frame advances frame_ but not seq_, so the rate control leaves
    // no gap in the sequences that would look like a lost frame.
    for (;;) {
      // A fresh copy each time, so that no band from an earlier picture remains in this one.
      Bytes picture = still_;
      // The same value goes into the band and back to the caller, so a test can compare it exactly
      // with what the decoder's picture shows.
      const std::uint64_t t = xpattern::monotonic_micros();
      xpattern::draw_band(picture, kWidth, kHeight, frame_++, t);
      // The first frame is a keyframe without being asked for, as nothing precedes it to be
      // predicted from.
      auto coded = openh264_ ? openh264_->encode_frame(picture, keyframe || seq_ == 0)
                             : libav_->encode(picture, keyframe || seq_ == 0);
      EXPECT_TRUE(coded.has_value());
      if (!coded || !*coded) continue;  // skipped by the rate control
      ++seq_;
      // By default frame 4 names frame 3. Keyframes carry a reference as well, but StreamDecoder
      // checks it only on other frames.
      Bytes p = pipeline::video_packet({.keyframe = (*coded)->keyframe,
                                        .codec = codec_,
                                        .seq = seq_,
                                        .width = kWidth,
                                        .height = kHeight,
                                        .reference = reference ? reference : std::optional(seq_ - 1)},
                                       (*coded)->data);
      // With the length gone the kind is at index 0 and the codec at index 2, the bytes that the
      // tests for bad packets overwrite.
      p.erase(p.begin(), p.begin() + 4);
      return Frame{std::move(p), t};
    }
  }
  [[nodiscard]] std::uint32_t seq() const { return seq_; }
  [[nodiscard]] const Bytes& still() const { return still_; }
  // Numbers the frames on from `seq`, as one stream's pipeline does across
  // a change of encoder.
  void continue_from(std::uint32_t seq) { seq_ = seq; }

 private:
  proto::Codec codec_;
  std::unique_ptr<encoder::OpenH264Encoder> openh264_;
  std::unique_ptr<LibavPictureEncoder> libav_;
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
  // Takes the single newline after the maximum value; left in place, it would shift each colour by
  // one byte.
  in.get();
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  // Stream buffer iterators take the bytes as they are; formatted reading would skip pixel values
  // that happen to be whitespace.
  const std::vector<char> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = from_row; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = static_cast<unsigned char>(rgb[(y * w + x) * 3 + c]);
        // The PPM has red first and BGRA has blue first, so c = 0 (red) reads byte 2 of the pixel
        // and c = 2 (blue) reads byte 0.
        const double b = bgra[(y * w + x) * 4 + 2 - c];
        sum += (a - b) * (a - b);
        ++n;
      }
    }
  }
  // The floor keeps equal pictures from dividing by zero and caps the result near 138 dB. For
  // scale, 35 dB is a mean squared error of about 20.6.
  return 10 * std::log10(255.0 * 255.0 / std::max(sum / static_cast<double>(n), 1e-9));
}

// Uses VideoDecoder directly, without StreamDecoder's rules. The times must match to the
// microsecond although the coding is lossy, which shows that the blocks survive it.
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
    // Read before the next decode: the planes point into the decoder's own frame, which that call
    // releases.
    EXPECT_EQ(xpattern::read_draw_time(p.y, p.y_stride, p.width, p.height), frame.drawn_us) << "frame " << i;
  }
}

TEST(StreamDecoder, ReportsEachDecodedFrameCountsItAndKeepsTheLatestPicture) {
  const auto dir = std::filesystem::path(testing::TempDir()) / "stream-decoder-snapshot";
  std::filesystem::create_directories(dir);
  const auto ppm = dir / "stream-0.ppm";
  // A file left by an earlier run would make the check for its existence below pass without any
  // snapshot being written.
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
  // Size and codec aside, a missing sample here means that a picture came out but its draw time
  // could not be read.
  ASSERT_EQ(f.latency_ms.size(), 30U) << "every picture's draw time read";
  ASSERT_EQ(f.decode_ms.size(), 30U);
  for (double ms : f.latency_ms) EXPECT_LT(ms, 10'000);
  EXPECT_EQ((*decoder)->take_figures().new_frames, 0U) << "a second's figures start again";
  // Taking the figures clears only the per-second samples; the summary has its own list, so all 30
  // remain.
  EXPECT_EQ((*decoder)->summary().latency_ms.size(), 30U);

  // The first picture was kept; its still part is the picture drawn.
  ASSERT_TRUE(std::filesystem::exists(ppm));
  // The band changes with each frame, so it is left out, along with 16 rows below it, one
  // macroblock, where coding may smear its edge.
  EXPECT_GE(psnr_below(ppm, coded.still(), xpattern::band_rows(kHeight) + 16), 35.0);
}

// What one step feeds the decoder, and what comes of it.
enum class Step { Frame, Keyframe, Skip, Junk, BadHeader, Lost, BrokenReference };
struct Expect {
  Step step;
  bool decoded;
  bool keyframe_request;
};

// Each step lists whether a frame decodes and whether a keyframe is requested. A request shows up
// once per break, except after Lost, which asks each time.
TEST(StreamDecoder, AStreamThatCantBeDecodedAsksForOneKeyframeAndWaitsForIt) {
  struct Case {
    const char* name;
    std::vector<Expect> steps;
    std::uint64_t errors;
    std::uint64_t behind = 0;
  };
  // In "a bad header" both packets count as errors but only the first one asks. In the last case
  // the first Lost comes while the opening keyframe is still awaited, so it doesn't count; the
  // second breaks a decoding stream and counts; the third only asks again. That leaves `behind` at
  // 1.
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
    // A new decoder and a new encoder for each case, so that its sequences start at 1 and no
    // figures carry over.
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
        // This continues the loop over the steps, so the expectations below are not checked for a
        // frame that was never fed.
        case Step::Skip: (void)coded.next(); continue;
        case Step::Junk: {
          auto frame = coded.next();
          // The header with its reference extension takes 30 bytes and stays whole, so the packet
          // passes the header and reference checks and only the coded data is bad.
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
        // The reference lies ahead of the stream: after one coded frame, frame 2 claims to come
        // from frame 51, which can't have been decoded.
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

// A stream whose encoder changes codec: the new codec's first frame that
// isn't a keyframe asks for one keyframe, once; from that keyframe on the
// pictures decode and the figures name the codec.
TEST(StreamDecoder, AChangeOfCodecStartsOverFromOneKeyframe) {
  for (proto::Codec codec : {proto::Codec::H265, proto::Codec::AV1}) {
    const std::string name(*proto::codec_name(codec));
    SCOPED_TRACE(name);
    auto decoder = StreamDecoder::create({.latency = true});
    ASSERT_TRUE(decoder.has_value());
    CodedPattern h264;
    // These leave the stream decoding, with no request out, so the change of codec is what causes
    // the first request below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*decoder)->decode(h264.next().packet).decoded);
    EXPECT_EQ((*decoder)->take_figures().codec, "h264");

    CodedPattern other(codec);
    // The H.264 frames end at 3, so the missing keyframe is 4, the three refused frames are 5 to 7
    // and the keyframe that decodes is 8.
    other.continue_from(h264.seq());
    (void)other.next();  // its first keyframe went missing
    std::vector<bool> requests;
    for (int i = 0; i < 3; ++i) {
      const Reply reply = (*decoder)->decode(other.next().packet);
      EXPECT_FALSE(reply.decoded);
      requests.push_back(reply.request_keyframe);
    }
    // The first frame makes the decoder switch and start over, which asks; the other two are
    // dropped while waiting. Neither way counts as an error, hence the 0 below.
    EXPECT_EQ(requests, (std::vector<bool>{true, false, false}));
    Reply reply = (*decoder)->decode(other.next(true).packet);
    EXPECT_EQ(reply.decoded, other.seq()) << "the keyframe decodes";
    for (int i = 0; i < 10; ++i) {
      reply = (*decoder)->decode(other.next().packet);
      EXPECT_EQ(reply.decoded, other.seq());
      EXPECT_FALSE(reply.request_keyframe);
    }
    const StreamFigures f = (*decoder)->take_figures();
    EXPECT_EQ(f.codec, name);
    EXPECT_EQ(f.errors, 0U);
    // Totals run across the change of codec: 3 H.264 frames, then the keyframe and 10 more. The
    // latency samples below are only 11 because the earlier take cleared the first three.
    EXPECT_EQ(f.frames, 3U + 11U);
    EXPECT_EQ(f.width, kWidth);
    EXPECT_EQ(f.latency_ms.size(), 11U) << "every picture's draw time read back";
  }
}

// The packet is a keyframe, so it isn't dropped for want of one and gets as far as the choice of
// decoder, which fails, counts an error and asks for a keyframe.
TEST(StreamDecoder, AnUnknownCodecIsAnError) {
  auto decoder = StreamDecoder::create({});
  ASSERT_TRUE(decoder.has_value());
  CodedPattern coded;
  auto frame = coded.next();
  frame.packet[2] = 9;  // the codec byte of a newer host
  const Reply reply = (*decoder)->decode(frame.packet);
  EXPECT_FALSE(reply.decoded);
  EXPECT_TRUE(reply.request_keyframe);
  EXPECT_EQ((*decoder)->take_figures().errors, 1U);
  EXPECT_FALSE(VideoDecoder::create(static_cast<proto::Codec>(9)).has_value());
}

TEST(StreamDecoder, Spread) {
  EXPECT_EQ(spread({}), std::nullopt);
  // Out of order on purpose. Sorted, the median is index 5 / 2 = 2, the value 3, and the
  // percentile is index 475 / 100 = 4, the value 5.
  auto s = spread({5, 1, 4, 2, 3});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->median_ms, 3);
  EXPECT_EQ(s->p95_ms, 5);
  EXPECT_EQ(s->samples, 5U);
}

}  // namespace
}  // namespace quillet::tools::connect
