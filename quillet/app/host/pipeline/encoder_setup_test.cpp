/*
 * Exercises how a pipeline sizes, chooses and keeps its encoder, mostly with scripted makers
 * standing in for real ones. A test sets flags on Makers, passes its lambdas to create_encoder
 * with a frame, settings and failure counts, then reads back the recorded attempts, the returned
 * EncoderState or the captured log lines. encoder_fits is checked against states built the same
 * way. The last two tests go to the encoder catalog instead: one depends on what the machine
 * offers and may skip, the other builds a catalog of its own.
 */
#include "quillet/app/host/pipeline/encoder_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quillet/app/host/encoder/encoder_catalog.hpp"
#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/app/host/pipeline/testing/scripted_encoder.hpp"
#include "quillet/base/testing/log_capture.hpp"

// libx265 3.5 keeps a few allocations for good at each open.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quillet::pipeline {
namespace {

using proto::Codec;

TEST(CodedSize, FitsTheShortSideCapAndTheBoxEvenAndAtLeast64) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t max_short;
    CodedSize want;
  };
  for (const Case& c : {
           // Without a cap the long side decides: 3840 / 5120 = 0.75, so 1440 becomes 1080. With a
           // cap of 720 in the next case the short side decides: 720 / 1440 = 0.5 gives 2560 ×
           // 720, already inside the box.
           Case{5120, 1440, 0, {3840, 1080}},
           Case{5120, 1440, 720, {2560, 720}},
           Case{1366, 768, 0, {1366, 768}},
           Case{1365, 767, 0, {1364, 766}},  // trimmed by a column and a row
           Case{40, 40, 0, {64, 64}},
           Case{1080, 1920, 0, {1080, 1920}},  // upright: the box is 2160 × 3840
           Case{2160, 7680, 0, {1080, 3840}},
           Case{1920, 1080, 1080, {1920, 1080}},  // at the cap: unchanged
           Case{3000, 65, 0, {3000, 64}},          // below 66 after rounding down
       }) {
    EXPECT_EQ(coded_size(c.w, c.h, c.max_short), c.want) << c.w << "x" << c.h << " max_short " << c.max_short;
  }
}

// Makers that record each attempt and fail the ones the test names.
struct Makers {
  // One call to a maker. Equality covers whole lists of attempts, so a test pins their order and
  // number as well as their content.
  struct Attempt {
    bool hardware;
    Codec codec;
    // Whether a non-null texture was passed; false for software attempts, whose maker has no such
    // parameter.
    bool texture;
    std::uint32_t w, h;
    friend bool operator==(const Attempt&, const Attempt&) = default;
  };
  std::vector<Codec> available{Codec::H264};
  // Off by default, so a test that leaves it alone sees every hardware candidate fail and the walk
  // reach OpenH264.
  bool hardware_works = false;
  bool hardware_takes_textures = true;
  bool software_works = true;
  std::vector<Attempt> attempts;
  std::shared_ptr<testing::EncoderScript> script = std::make_shared<testing::EncoderScript>();

  // The lambdas capture `this` and read the flags when called, so this object must outlive the
  // returned makers.
  EncoderMakers makers() {
    return {
        .available_codecs = [this] { return available; },
        .hardware = [this](Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t, std::uint32_t,
                           const capture::GpuTexture* texture) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
          // Recorded before the outcome is decided, so that failed attempts show up in the list
          // too.
          attempts.push_back({true, codec, texture != nullptr, w, h});
          if (!hardware_works) return base::fail("no hardware encoder available");
          script->set({.takes_textures = hardware_takes_textures});
          return std::make_unique<testing::ScriptedEncoder>(
              script, proto::EncoderInfo{.codec = codec, .name = "hw", .hardware = true, .width = w, .height = h});
        },
        .software = [this](std::uint32_t w, std::uint32_t h, std::uint8_t,
                           std::uint32_t) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
          attempts.push_back({false, Codec::H264, false, w, h});
          if (!software_works) return base::fail("can't initialize OpenH264: out of memory");
          // Hands over a default script, so `hardware_takes_textures` has no bearing on software
          // encoders.
          script->set({});
          return std::make_unique<testing::ScriptedEncoder>(
              script, proto::EncoderInfo{.codec = Codec::H264, .name = "OpenH264", .width = w, .height = h});
        },
    };
  }
};

// `max_short` and `draw_cursor` keep their defaults. The bitrate here is separate from the `kbps`
// argument of create_encoder, which is what the encoder is built with.
proto::QualitySettings settings(Codec codec) {
  return {.fps = 30, .bitrate_kbps = 4000, .adaptive = true, .codec = codec};
}

TEST(CreateEncoder, WalksTheHardwareCandidatesThenOpenH264) {
  struct Case {
    const char* what;
    Codec wanted;
    std::vector<Codec> available;
    EncoderFailures failures;
    std::vector<Makers::Attempt> want;
  };
  // The frame in this test lies in memory and needs no scaling, so each expected attempt has no
  // texture and the full 1920 × 1080.
  const auto hw = [](Codec c) { return Makers::Attempt{true, c, false, 1920, 1080}; };
  const Makers::Attempt sw{false, Codec::H264, false, 1920, 1080};
  const Codec unknown = static_cast<Codec>(7);
  // The wanted codec comes first if it is listed, then H.264 once, even when H.264 was the one
  // wanted. Other listed codecs aren't tried, as the AV1 case shows. Against a limit of 3, two
  // hardware failures still allow the H.264 try, while three lead straight to OpenH264.
  for (const Case& c : {
           Case{"H265 not listed: only H.264 hardware", Codec::H265, {Codec::H264}, {}, {hw(Codec::H264), sw}},
           Case{"H265 listed", Codec::H265, {Codec::H264, Codec::H265}, {}, {hw(Codec::H265), hw(Codec::H264), sw}},
           Case{"H264 wanted", Codec::H264, {Codec::H264, Codec::H265}, {}, {hw(Codec::H264), sw}},
           Case{"an unknown codec listed by its number", unknown, {Codec::H264, unknown}, {}, {hw(unknown), hw(Codec::H264), sw}},
           Case{"an unknown codec not listed", unknown, {Codec::H264, Codec::AV1}, {}, {hw(Codec::H264), sw}},
           Case{"three hardware failures", Codec::H265, {Codec::H264, Codec::H265}, {.hardware = 3}, {sw}},
           Case{"two hardware failures", Codec::H264, {Codec::H264}, {.hardware = 2}, {hw(Codec::H264), sw}},
       }) {
    Makers m;
    m.available = c.available;
    capture::CapturedFrame frame(1920, 1080, base::TimePoint{});
    base::ManualClock clock;
    auto made = create_encoder(m.makers(), frame, settings(c.wanted), 4000, c.failures, clock);
    ASSERT_TRUE(made) << c.what;
    EXPECT_EQ(m.attempts, c.want) << c.what;
    EXPECT_EQ(made->encoder->info().name, "OpenH264") << c.what;
  }
}

TEST(CreateEncoder, GivesTexturesOnlyBeforeTwoGpuFailures) {
  auto device = std::make_shared<testing::FakeGpuDevice>();
  capture::CapturedFrame frame(testing::fake_texture(device, 2560, 1440), base::TimePoint{});
  base::ManualClock clock;
  // With 0 or 1 failures the maker gets the texture; at 2 it gets null but is still asked, since
  // this count rules out textures and not hardware.
  for (std::uint32_t gpu_failures : {0u, 1u, 2u}) {
    Makers m;
    m.hardware_works = true;
    auto made = create_encoder(m.makers(), frame, settings(Codec::H264), 4000, {.gpu = gpu_failures}, clock);
    ASSERT_TRUE(made);
    const bool allowed = gpu_failures < kGpuFailureLimit;
    // The first hardware success ends the walk, so OpenH264 isn't tried.
    ASSERT_EQ(m.attempts.size(), 1u);
    EXPECT_EQ(m.attempts[0].texture, allowed) << gpu_failures;
    EXPECT_EQ(made->gpu, allowed) << gpu_failures;
    // The device is recorded even when textures are withheld: encoder_fits compares it, and the
    // next frame from the same device must still match.
    EXPECT_EQ(made->gpu_device, device->id()) << "built from a texture frame either way";
  }
  // An encoder that doesn't take textures isn't fed them.
  Makers m;
  m.hardware_works = true;
  m.hardware_takes_textures = false;
  // No failures are counted here, so `gpu` can only be false because of the encoder's own answer.
  auto made = create_encoder(m.makers(), frame, settings(Codec::H264), 4000, {}, clock);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->gpu);
}

TEST(CreateEncoder, RecordsWhatItWasBuiltForAndLogsIt) {
  base::testing::LogCapture logs;
  Makers m;
  m.hardware_works = true;
  m.available = {Codec::H264};
  capture::CapturedFrame frame(1365, 767, base::TimePoint{});
  // Nobody advances this clock, which makes the logged `took_ms` exactly 0.
  base::ManualClock clock;
  auto wanted = settings(Codec::H265);
  // The cap scales 1365 × 767 by 720 / 767: the width comes to 1281.4 and is brought down to the
  // even 1280.
  wanted.max_short = 720;
  auto made = create_encoder(m.makers(), frame, wanted, 2500, {}, clock);
  ASSERT_TRUE(made);
  // The source size is the frame's own, not the coded 1280 × 720, so that it can be compared with
  // the next frame directly.
  EXPECT_EQ(made->source_width, 1365u);
  EXPECT_EQ(made->source_height, 767u);
  EXPECT_EQ(made->max_short, 720);
  EXPECT_EQ(made->fps, 30);
  // The codec asked for, though the encoder codes H.264: it fits the same
  // settings next frame instead of being rebuilt every frame.
  EXPECT_EQ(made->codec, Codec::H265);
  EXPECT_EQ(made->encoder->info().codec, Codec::H264);
  EXPECT_FALSE(made->gpu_device);
  EXPECT_TRUE(encoder_fits(*made, frame, wanted));
  auto lines = logs.lines_with("encoder created");
  ASSERT_EQ(lines.size(), 1u);
  // `kbps` is the 2500 passed to create_encoder, not the 4000 in the settings.
  for (const char* f : {"encoder=hw", "hw=true", "gpu=false", "codec=H264", "src_w=1365", "src_h=767", "w=1280",
                        "h=720", "kbps=2500", "took_ms=0"}) {
    EXPECT_NE(lines[0].find(f), std::string::npos) << f << " in " << lines[0];
  }
}

TEST(CreateEncoder, FailsWithOpenH264sErrorAfterTheHardwareWarnings) {
  base::testing::LogCapture logs;
  Makers m;
  m.software_works = false;
  capture::CapturedFrame frame(640, 480, base::TimePoint{});
  base::ManualClock clock;
  auto made = create_encoder(m.makers(), frame, settings(Codec::H264), 4000, {}, clock);
  ASSERT_FALSE(made);
  // The maker's message gains an "OpenH264: " prefix. The hardware failure appears in the log
  // alone.
  EXPECT_EQ(made.error().chain_text(), "OpenH264: can't initialize OpenH264: out of memory");
  auto warned = logs.lines_with("hardware encoder unavailable: no hardware encoder available");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("codec=H264"), std::string::npos);
}

TEST(EncoderFits, ComparesSizeTextureDeviceAndSettings) {
  auto device = std::make_shared<testing::FakeGpuDevice>();
  auto other = std::make_shared<testing::FakeGpuDevice>();
  Makers m;
  base::ManualClock clock;
  capture::CapturedFrame memory(1920, 1080, base::TimePoint{});
  capture::CapturedFrame texture(testing::fake_texture(device, 1920, 1080), base::TimePoint{});
  capture::CapturedFrame other_device(testing::fake_texture(other, 1920, 1080), base::TimePoint{});
  capture::CapturedFrame smaller(1280, 720, base::TimePoint{});
  const auto base_settings = settings(Codec::H264);
  // Hardware fails in these makers, so both states hold OpenH264 and differ only in the device
  // recorded from their frame.
  auto from_memory = create_encoder(m.makers(), memory, base_settings, 4000, {}, clock);
  auto from_texture = create_encoder(m.makers(), texture, base_settings, 4000, {}, clock);
  ASSERT_TRUE(from_memory && from_texture);

  EXPECT_TRUE(encoder_fits(*from_memory, memory, base_settings));
  EXPECT_FALSE(encoder_fits(*from_memory, texture, base_settings));
  EXPECT_FALSE(encoder_fits(*from_memory, smaller, base_settings));
  EXPECT_TRUE(encoder_fits(*from_texture, texture, base_settings)) << "OpenH264, built from a texture frame";
  EXPECT_FALSE(encoder_fits(*from_texture, memory, base_settings));
  EXPECT_FALSE(encoder_fits(*from_texture, other_device, base_settings));
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and couldn't share one list.
  for (auto change : {+[](proto::QualitySettings& s) { s.fps = 60; }, +[](proto::QualitySettings& s) { s.max_short = 720; },
                      +[](proto::QualitySettings& s) { s.codec = Codec::AV1; }}) {
    // A fresh copy each time, so every change is tested alone.
    auto s = base_settings;
    change(s);
    EXPECT_FALSE(encoder_fits(*from_memory, memory, s));
  }
  auto s = base_settings;
  // None of these three is compared. In a running pipeline a changed `draw_cursor` switches the
  // capture subscription, not the encoder.
  s.bitrate_kbps = 9000;
  s.adaptive = false;
  s.draw_cursor = true;
  EXPECT_TRUE(encoder_fits(*from_memory, memory, s)) << "the bitrate is set on the running encoder";
}

TEST(HardwareEncoders, OfferWhatTheMachineHas) {
  EXPECT_EQ(encoder::codec_list_text({Codec::H264, Codec::H265, static_cast<Codec>(9)}), "[H264, H265, Unknown(9)]");
  EXPECT_EQ(encoder::available_codecs(), encoder::system_encoder_catalog().codecs());
  // The variable counts as soon as it is set, whatever its value.
  if (!encoder::system_encoder_catalog().nodes().empty() || std::getenv("QUILLET_SOFTWARE_ENCODERS") != nullptr) {
    GTEST_SKIP() << "this machine has a VA-API render node or QUILLET_SOFTWARE_ENCODERS";
  }
  // H.264 is listed even with no encoder behind it, so the try below fails only on creation.
  EXPECT_EQ(encoder::available_codecs(), std::vector<Codec>{Codec::H264});
  auto made = encoder::create_hardware_encoder(Codec::H264, 1920, 1080, 30, 4000, nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().chain_text(), "no hardware encoder available");
}

// The real encoders: software H.265 when asked for, else OpenH264 after one
// warning for the H.264 try.
TEST(CreateEncoder, RealTransformsOnlyWhereTheCatalogHasThem) {
  struct Case {
    std::vector<Codec> software;
    const char* name;
    bool from_transforms;
    std::size_t warnings;
  };
  // With H.265 in the catalog the first candidate succeeds and nothing is warned about. With an
  // empty catalog H.265 isn't listed, the H.264 try fails with one warning, and OpenH264 follows.
  for (const Case& c : {Case{{Codec::H265}, "libx265", true, 0}, Case{{}, "OpenH264", false, 1}}) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs;
    // Declared before the makers are built from it, because they need it to stay alive.
    const encoder::EncoderCatalog catalog({}, c.software);
    base::ManualClock clock;
    capture::CapturedFrame frame(320, 180, base::TimePoint{});
    auto made = create_encoder(catalog_encoder_makers(catalog, clock), frame, settings(Codec::H265), 1000, {}, clock);
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_EQ(made->encoder->info().name, c.name);
    // False in both cases, although libx265 came through the hardware maker. That is why
    // `from_transforms` exists: the pipeline counts coding errors by it, not by this flag.
    EXPECT_FALSE(made->encoder->info().hardware);
    EXPECT_EQ(made->from_transforms, c.from_transforms);
    auto warned = logs.lines_with("hardware encoder unavailable: no hardware encoder available");
    ASSERT_EQ(warned.size(), c.warnings);
    // The list is rightly empty in the libx265 case, where indexing it would be out of range.
    if (!warned.empty()) {
      EXPECT_NE(warned[0].find("codec=H264"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillet::pipeline
