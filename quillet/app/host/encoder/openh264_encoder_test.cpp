/*
 * Checks the encoder in two ways. First it runs on FakeLibrary, which records the options,
 * parameters and timestamps it is given and answers with the frame type and code a test has set,
 * so bitrates, start-up and errors are checked without coding anything. Then
 * create_openh264_encoder() supplies the real library, and the streams are decoded again to
 * compare size, colour, keyframes, slices and quality. The packing of reference plans and the
 * slice count are checked as plain values.
 */
#include "quillet/app/host/encoder/openh264_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/encoder/testing/h264_decoder.hpp"

namespace quillet::encoder {
namespace {

using encoder::testing::desktop_frame;
using encoder::testing::desktop_picture;
using encoder::testing::H264Decoder;
using encoder::testing::nal_unit_types;
using ::testing::ElementsAre;
using ::testing::Pair;

// The H.264 NAL unit type of a slice in an IDR picture, one that decoding can start from.
constexpr int kNalIdr = 5;

// Stands in for the library where a test watches the calls made to it.
class FakeLibrary : public ISVCEncoder {
 public:
  std::vector<std::pair<ENCODER_OPTION, int>> rates;  // bitrate options, in order
  SEncParamExt params{};
  int initialised = 0, uninitialised = 0, encoded = 0;
  long long last_timestamp = -1;
  int encode_result = 0;
  // With this default the encoder reports a skipped picture, so a test that just watches calls
  // needs no bitstream.
  EVideoFrameType frame_type = videoFrameTypeSkip;

  int Initialize(const SEncParamBase*) override { return 0; }
  int InitializeExt(const SEncParamExt* p) override {
    // Copied, because the structure is a local variable of prepare_library() and is gone once that
    // returns.
    params = *p;
    ++initialised;
    return 0;
  }
  int GetDefaultParams(SEncParamExt* p) override {
    *p = SEncParamExt{};
    return 0;
  }
  int Uninitialize() override {
    ++uninitialised;
    return 0;
  }
  int EncodeFrame(const SSourcePicture* picture, SFrameBSInfo* out) override {
    ++encoded;
    last_timestamp = picture->uiTimeStamp;
    out->eFrameType = frame_type;
    // The frame type is filled in even when this is an error code; the encoder must look at the
    // code first.
    return encode_result;
  }
  int EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int ForceIntraFrame(bool, int) override { return 0; }
  int SetOption(ENCODER_OPTION option, void* value) override {
    // Other options pass other types through the same void*, so the cast below is valid for these
    // two alone.
    if (option == ENCODER_OPTION_BITRATE || option == ENCODER_OPTION_MAX_BITRATE) {
      rates.emplace_back(option, static_cast<SBitrateInfo*>(value)->iBitrate);
    }
    return 0;
  }
  int GetOption(ENCODER_OPTION, void*) override { return 0; }
};

// The deleter for a library that the encoder doesn't own: it lives in Watched and must outlast the
// encoder so that its counters can be read.
void keep(ISVCEncoder*) {}

// An encoder on a fake library and a clock moved by hand. Members are destroyed in reverse order,
// so encoder must stay last: its destructor still calls the library.
struct Watched {
  FakeLibrary library;
  base::ManualClock clock;
  std::unique_ptr<OpenH264Encoder> encoder;
  explicit Watched(std::uint32_t kbps, std::uint32_t w = 64, std::uint32_t h = 64)
      : encoder(std::make_unique<OpenH264Encoder>(OpenH264Encoder::Instance(&library, &keep), w, h, 30, kbps,
                                                  clock)) {}
};

// Of the three calls one changes the rate, and it sets two options, target first and then maximum.
TEST(OpenH264Encoder, UnchangedBitratesNeverReachTheLibrary) {
  Watched w(3000);
  w.encoder->set_bitrate(3000);  // the creation value
  w.encoder->set_bitrate(5000);
  w.encoder->set_bitrate(5000);
  EXPECT_THAT(w.library.rates, ElementsAre(Pair(ENCODER_OPTION_BITRATE, 5'000'000),
                                           Pair(ENCODER_OPTION_MAX_BITRATE, 5'000'000)));
}

TEST(OpenH264Encoder, BitratesBeyondTheLibraryFieldAreCapped) {
  struct Case {
    std::uint32_t kbps;
    int bps;
  };
  // 2'147'483 is the last rate whose product fits a signed 32-bit field. 4'294'968 × 1000 no
  // longer fits 32 bits at all: multiplied in 32 bits it would wrap round to 704.
  for (auto c : {Case{2'147'483, 2'147'483'000}, Case{2'147'484, INT_MAX}, Case{4'294'968, INT_MAX},
                 Case{UINT32_MAX, INT_MAX}}) {
    Watched w(1000);
    w.encoder->set_bitrate(c.kbps);
    EXPECT_THAT(w.library.rates, ElementsAre(Pair(ENCODER_OPTION_BITRATE, c.bps), Pair(ENCODER_OPTION_MAX_BITRATE, c.bps)))
        << c.kbps;
  }
}

TEST(OpenH264Encoder, InitialisesOnTheFirstFrameWithTheBitratesQpFloor) {
  struct Case {
    std::uint32_t kbps;
    int min_qp;
  };
  // The rates lie on both sides of each step in the QP floor. They are given at creation, so this
  // also shows that the creation bitrate reaches the parameters without set_bitrate().
  for (auto c : {Case{100, 18}, Case{5999, 18}, Case{6000, 14}, Case{14'999, 14}, Case{15'000, 10}}) {
    Watched w(c.kbps);
    std::vector<std::uint8_t> picture(64 * 64 * 4);
    // True here means no error; the result itself is an empty one, as the fake skips every
    // picture.
    ASSERT_TRUE(w.encoder->encode_frame(picture, true));
    ASSERT_TRUE(w.encoder->encode_frame(picture, false));
    EXPECT_EQ(w.library.initialised, 1);
    EXPECT_EQ(w.library.params.iMinQp, c.min_qp) << c.kbps;
    EXPECT_EQ(w.library.params.iMaxQp, 42);
    EXPECT_EQ(w.library.params.iTargetBitrate, static_cast<int>(c.kbps * 1000));
    // Destroys the encoder while the fake lives on, so the shutdown can be counted.
    w.encoder.reset();
    EXPECT_EQ(w.library.uninitialised, 1);
  }
}

TEST(OpenH264Encoder, StampsFramesWithMillisecondsSinceCreation) {
  Watched w(1000);
  std::vector<std::uint8_t> picture(64 * 64 * 4);
  // 1500.9 ms: rounding would give 1501, so the expected 1500 shows that the fraction is cut off.
  w.clock.advance(std::chrono::microseconds(1'500'900));
  ASSERT_TRUE(w.encoder->encode_frame(picture, false));
  EXPECT_EQ(w.library.last_timestamp, 1500);
}

TEST(OpenH264Encoder, ReportsSkipsFailuresAndBadInput) {
  Watched w(1000);
  std::vector<std::uint8_t> picture(64 * 64 * 4);
  auto skipped = w.encoder->encode_frame(picture, false);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());

  w.library.encode_result = cmInitParaError;
  auto failed = w.encoder->encode_frame(picture, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "encoding failed: EncodeFrame returned 1 (invalid parameters)");

  int before = w.library.encoded;
  // One byte short of 64 × 64 × 4 = 16384. The fake would still answer with an error, but the
  // message is about the buffer and the count stays put, so the library was not reached.
  picture.pop_back();
  auto short_buffer = w.encoder->encode_frame(picture, false);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().chain_text(),
            "invalid source image: the buffer holds 16383 bytes but a 64x64 picture needs 16384");
  EXPECT_EQ(w.library.encoded, before);
}

TEST(OpenH264Encoder, TakesNoLongTermReferences) {
  Watched w(1000);
  EXPECT_EQ(w.encoder->ltr_slots(), 0);
  EXPECT_FALSE(w.encoder->takes_textures());
  // The plan asks for a mark, yet the encoder drops it: the library is neither given a rate nor
  // initialised.
  w.encoder->set_reference_control(ReferenceControl::from_plan(link::flow::ReferencePlan::mark_in(1)));
  EXPECT_TRUE(w.library.rates.empty());
  EXPECT_EQ(w.library.initialised, 0);
}

TEST(ReferenceControl, PacksAPlanOneByteEachFromTheLowest) {
  using link::flow::ReferencePlan;
  // An empty plan and a keyframe plan both pack to 0, so the bits can't tell them apart.
  EXPECT_EQ(ReferenceControl::from_plan(ReferencePlan::nothing()).bits(), 0u);
  EXPECT_EQ(ReferenceControl::from_plan(ReferencePlan::make_keyframe()).bits(), 0u);
  // For slot 3 the lowest byte is 1 and the next one holds the 3. A use fills the two upper bytes
  // and leaves the lower two at 0.
  EXPECT_EQ(ReferenceControl::from_plan(ReferencePlan::mark_in(3)).bits(), 0x0000'0301u);
  auto use = ReferenceControl::from_plan(ReferencePlan::use_of(1));
  EXPECT_EQ(use.bits(), 0x0101'0000u);
  EXPECT_TRUE(use.use());
  EXPECT_EQ(use.use_slot(), 1);
  EXPECT_FALSE(use.mark());
}

// The real library from here on, checked through libavcodec.

TEST(OpenH264Encoder, WritesStreamsThatDecodeAtTheirSizeWithBt709LimitedRange) {
  struct Size {
    std::uint32_t w, h;
  };
  for (auto [width, height] : {Size{64, 64}, Size{2160, 3840}}) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    auto encoder = create_openh264_encoder(width, height, 30, 5000);
    ASSERT_TRUE(encoder);
    auto info = (*encoder)->info();
    EXPECT_EQ(info.name, "OpenH264");
    EXPECT_EQ(info.codec, proto::Codec::H264);
    EXPECT_FALSE(info.hardware);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    auto coded = (*encoder)->encode_frame(desktop_frame(width, height, 0), true);
    ASSERT_TRUE(coded) << coded.error().chain_text();
    ASSERT_TRUE(coded->has_value());
    H264Decoder decoder;
    auto picture = decoder.decode((*coded)->data);
    ASSERT_TRUE(picture && picture->has_value());
    EXPECT_EQ((*picture)->width, width);
    EXPECT_EQ((*picture)->height, height);
    // In H.264, 1 stands for BT.709 in each of these three fields.
    EXPECT_EQ((*picture)->primaries, 1);
    EXPECT_EQ((*picture)->transfer, 1);
    EXPECT_EQ((*picture)->matrix, 1);
    EXPECT_TRUE((*picture)->limited_range);
  }
}

TEST(OpenH264Encoder, MakesKeyframesOnlyFirstAndWhenForced) {
  auto encoder = create_openh264_encoder(128, 96, 30, 2000);
  ASSERT_TRUE(encoder);
  H264Decoder decoder;
  const bool forced[] = {true, false, false, true, false};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A 128x96 picture has a window 76 by 57 pixels, with room for one line of two characters.
    // Steps 30 to 34 therefore look the same, and even an unchanged picture has to give a frame.
    auto coded = (*encoder)->encode_frame(desktop_frame(128, 96, 30 + i), forced[i]);
    ASSERT_TRUE(coded) << coded.error().chain_text();
    ASSERT_TRUE(coded->has_value());
    auto types = nal_unit_types((*coded)->data);
    EXPECT_EQ((*coded)->keyframe, forced[i]);
    // The flag comes from the library's frame type, so it is held against the NAL units actually
    // written.
    EXPECT_EQ(std::ranges::count(types, kNalIdr) > 0, forced[i]);
    EXPECT_FALSE((*coded)->ltr.has_value());
    auto picture = decoder.decode((*coded)->data);
    ASSERT_TRUE(picture && picture->has_value());
  }
}

// Slices let the library's threads share a picture; the stream must stay
// one that any decoder reads, at full quality, with every slice of a forced
// keyframe an IDR slice.
TEST(OpenH264Encoder, PicturesInSlicesComeBackCloseAndKeyframesAreWhole) {
  constexpr int kNalSlice = 1;
  struct Case {
    std::uint32_t w, h, slices, expected_slices;
  };
  // 720 pixels are 45 macroblock rows, enough for 2 slices, but 1 is asked for. 1080 make 68 rows
  // and allow all 4; 640 make 40, so 8 become 2; 96 make 6, so 4 become 1.
  for (auto c : {Case{1280, 720, 1, 1}, Case{1920, 1080, 4, 4}, Case{1138, 640, 8, 2},
                 Case{256, 96, 4, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.slices);
    auto encoder = create_openh264_encoder(c.w, c.h, 30, 8000, base::system_clock(), OpenH264Tuning{.slices = c.slices});
    ASSERT_TRUE(encoder);
    H264Decoder decoder;
    std::optional<encoder::testing::DecodedPicture> last;
    // The window is typed into, then the screen stays still and later
    // frames refine it; frame 4 is a forced keyframe.
    for (int i = 0; i < 8; ++i) {
      const bool forced = i == 0 || i == 4;
      // From frame 4 on the source stays the same, which gives the encoder four pictures to
      // approach it before the last decoded one is measured against it.
      auto source = i < 4 ? desktop_frame(c.w, c.h, 40 + i) : desktop_picture(c.w, c.h);
      auto coded = (*encoder)->encode_frame(source, forced);
      ASSERT_TRUE(coded) << coded.error().chain_text();
      if (!coded->has_value()) continue;
      auto types = nal_unit_types((*coded)->data);
      const auto idr = std::ranges::count(types, kNalIdr);
      const auto other = std::ranges::count(types, kNalSlice);
      EXPECT_EQ((*coded)->keyframe, forced) << i;
      EXPECT_EQ(idr + other, static_cast<long>(c.expected_slices)) << i;
      // A forced keyframe must consist of IDR slices throughout, and any other frame must hold
      // none.
      EXPECT_EQ(idr, forced ? static_cast<long>(c.expected_slices) : 0) << i;
      auto picture = decoder.decode((*coded)->data);
      ASSERT_TRUE(picture) << picture.error().chain_text();
      if (picture->has_value()) last = std::move(**picture);
    }
    ASSERT_TRUE(last);
    EXPECT_GE(encoder::testing::psnr_bgr(desktop_picture(c.w, c.h), last->bgra), 35.0);
  }
}

TEST(OpenH264Encoder, CutsPicturesIntoOneSliceAProcessorUpToFour) {
  // Goes through the overload that takes a count, so the outcome doesn't depend on the machine
  // running it.
  for (auto [processors, slices] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {4u, 4u}, {8u, 4u}, {64u, 4u}}) {
    EXPECT_EQ(openh264_slice_count(processors), slices) << processors;
  }
}

TEST(OpenH264Encoder, RefusesPicturesBeyondItsLimitsOnTheFirstFrame) {
  struct Size {
    std::uint32_t w, h;
  };
  // Each size passes one limit: 4096 the long one, 2162 the short one, lying and standing.
  for (auto [width, height] : {Size{4096, 2160}, Size{3840, 2162}, Size{2162, 3840}}) {
    auto encoder = create_openh264_encoder(width, height, 30, 5000);
    ASSERT_TRUE(encoder);
    // The buffer has its full size because conversion runs before the limit check and would
    // otherwise fail first.
    auto coded = (*encoder)->encode_frame(std::vector<std::uint8_t>(std::size_t{width} * height * 4), true);
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().chain_text(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
}

}  // namespace
}  // namespace quillet::encoder
