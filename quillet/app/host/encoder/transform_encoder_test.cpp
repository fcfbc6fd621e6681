/*
 * Drives set-up and streaming against fake transforms on a manual clock. A test fills a FakeScript
 * with what the transform offers, refuses or returns, passes it in through a FakeSource, and then
 * reads from the same script the calls, properties, types and samples the encoder produced. Set-up
 * codes up to three frames of its own, so checks on streaming either clear the records first or
 * count past them. Where the encoder has to wait, it runs on a second thread while the test moves
 * the clock.
 */
#include "quillet/app/host/encoder/transform_encoder.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/encoder/testing/fake_transform.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::encoder {
namespace {

using proto::Codec;
using testing::FakeScript;
using testing::FakeSource;

constexpr std::uint32_t kSmallW = 64, kSmallH = 48;

// Shared ownership lets a test go on reading the record after the encoder built on it is gone, as
// the teardown check does.
std::shared_ptr<FakeScript> script(std::string name = "Fake encoder") {
  auto s = std::make_shared<FakeScript>();
  s->name = std::move(name);
  return s;
}

// Keeps the given order, which is the order in which set-up tries the sources.
TransformSources sources_of(std::initializer_list<std::shared_ptr<FakeScript>> scripts) {
  TransformSources list;
  for (const auto& s : scripts) list.push_back(std::make_unique<FakeSource>(s));
  return list;
}

// Fixes 30 fps and 4000 kbit/s for the whole suite; the expected bitrates, sample durations and
// keyframe distance below all derive from these two numbers.
base::Result<std::unique_ptr<TransformEncoder>> set_up(std::initializer_list<std::shared_ptr<FakeScript>> scripts,
                                                      base::Clock& clock, Codec codec = Codec::H264,
                                                      const capture::GpuTexture* gpu = nullptr) {
  return create_hardware_transform(sources_of(scripts), codec, kSmallW, kSmallH, 30, 4000, gpu, clock);
}

// One packed BGRA picture, 64 × 48 × 4 = 12,288 bytes, the exact size encode_frame asks for.
Bytes grey() { return Bytes(std::size_t{kSmallW} * kSmallH * 4, 0x80); }

TEST(TransformSetUp, AFailingTransformIsShutDownAndTheNextTried) {
  struct Case {
    const char* what;
    std::function<void(FakeScript&)> spoil;
    const char* error;
  };
  // The cases follow the order of set-up, each one failing a step later than the one before, so
  // that the shutdown is checked from activation up to the test frame.
  for (const Case& c : {
           Case{"activation", [](FakeScript& s) { s.activate_error = base::Error("no device"); },
                "First: ActivateObject: no device"},
           Case{"output type", [](FakeScript& s) { s.output_type_error = base::Error("refused"); },
                "First: SetOutputType: refused"},
           Case{"input type", [](FakeScript& s) { s.input_type_error = base::Error("refused"); },
                "First: SetInputType(NV12): refused"},
           Case{"test encode", [](FakeScript& s) { s.input_error = base::Error("busy"); },
                "First: test encode failed: ProcessInput: busy"},
       }) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    auto first = script("First"), second = script("Second");
    c.spoil(*first);
    auto made = set_up({first, second}, clock);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->info().name, "Second");
    // Even a source whose activation failed is shut down once. The second one isn't yet, as the
    // encoder in `made` still owns it.
    EXPECT_EQ(first->count("shutdown_object"), 1u);
    EXPECT_EQ(second->count("shutdown_object"), 0u);
    EXPECT_EQ(second->count("process_input"), 3u) << "the test frame and two long-term test frames";

    // Alone, its failure is the result, named after the transform.
    base::ManualClock other;
    // A fresh script and clock, so that the counts and time of the first run don't reach this one.
    auto only = script("First");
    c.spoil(*only);
    auto failed = set_up({only}, other);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), c.error);
  }
  // With no source at all there is no last failure to pass on, so set-up has an error of its own
  // for the empty list.
  base::ManualClock clock;
  auto none = create_hardware_transform({}, Codec::H264, kSmallW, kSmallH, 30, 4000, nullptr, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain_text(), "no hardware encoder available");
}

TEST(TransformSetUp, ConfiguresTheCodecApiAndProvesLongTermReferences) {
  struct Case {
    const char* what;
    Codec codec;
    bool refuse_vbr;
    bool reports_ltr;
    bool has_api;
    std::uint64_t rate_mode;
    std::uint8_t slots;
    bool cabac;
    std::optional<std::uint32_t> profile;
    std::size_t info_lines;
  };
  // The `slots` column is what remains after set-up's long-term test: 2 only for H.264 with a
  // codec API and a transform that reports its references. The 99 in the last row is never
  // compared, since the property checks run only with a codec API.
  for (const Case& c : {
           Case{"H.264 that follows LTR", Codec::H264, false, true, true, 4, 2, true, 100, 0},
           Case{"VBR refused: CBR", Codec::H264, true, true, true, 0, 2, true, 100, 0},
           Case{"LTR accepted, never reported", Codec::H264, false, false, true, 4, 0, true, 100, 1},
           Case{"H.265: no LTR, no CABAC", Codec::H265, false, true, true, 4, 0, false, 1, 0},
           Case{"AV1 off NVIDIA: no LTR", Codec::AV1, false, true, true, 4, 0, false, std::nullopt, 0},
           Case{"no codec API", Codec::H264, false, true, false, 99, 0, false, 100, 0},
       }) {
    SCOPED_TRACE(c.what);
    base::testing::LogCapture logs;
    base::ManualClock clock;
    auto s = script();
    s->codec = c.codec;
    s->reports_ltr = c.reports_ltr;
    s->has_codec_api = c.has_api;
    // Refuses just the value 4, so that the second choice, 0, is accepted and set-up goes on
    // instead of failing.
    if (c.refuse_vbr) s->refuses = [](CodecProperty p, std::uint64_t v) { return p == CodecProperty::rate_control_mode && v == 4; };
    auto made = set_up({s}, clock, c.codec);
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_EQ((*made)->ltr_slots(), c.slots);
    EXPECT_EQ((*made)->info(), (proto::EncoderInfo{.codec = c.codec, .name = "Fake encoder", .hardware = true,
                                                  .width = kSmallW, .height = kSmallH}));
    // Order matters here, as the entries are checked by index. The mean is 4000 × 1000 bits per
    // second and the maximum one and a half times that, 6,000,000. The GOP of 18,000 pictures is
    // ten minutes at 30 fps, so keyframes come in practice from being forced.
    if (c.has_api) {
      ASSERT_GE(s->properties.size(), 7u);
      EXPECT_EQ(s->properties[1], std::pair(CodecProperty::rate_control_mode, c.rate_mode));
      EXPECT_EQ(s->properties[2], std::pair(CodecProperty::mean_bitrate, std::uint64_t{4'000'000}));
      EXPECT_EQ(s->properties[3], std::pair(CodecProperty::max_bitrate, std::uint64_t{6'000'000}));
      EXPECT_EQ(s->properties[4], std::pair(CodecProperty::b_picture_count, std::uint64_t{0}));
      EXPECT_EQ(s->properties[5], std::pair(CodecProperty::gop_size, std::uint64_t{18'000}));
    }
    EXPECT_EQ(s->count(CodecProperty::cabac), c.cabac ? 1u : 0u);
    // The control is offered to each H.264 transform with a codec API, including the one that
    // accepts it and then reports nothing; only the test frames tell these two apart.
    EXPECT_EQ(s->count(CodecProperty::ltr_buffer_control), c.codec == Codec::H264 && c.has_api ? 1u : 0u);
    ASSERT_EQ(s->output_types.size(), 1u);
    EXPECT_EQ(s->output_types[0].profile, c.profile);
    EXPECT_EQ(s->output_types[0].bps, 4'000'000u);
    // The test frame, and the two long-term test frames when offered.
    EXPECT_EQ(s->count("process_input"), c.codec == Codec::H264 && c.has_api ? 3u : 1u);
    auto lines = logs.lines_with("the encoder doesn't follow long-term reference frame controls, not using them");
    ASSERT_EQ(lines.size(), c.info_lines);
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("marked=None"), std::string::npos) << lines[0];
    }
    // Set-up ends by pulling the last test frame's output and makes no further call, so the
    // transform is handed over still streaming.
    EXPECT_EQ(s->calls[s->calls.size() - 1], "process_output");
  }
}

TEST(TransformSetUp, ATextureTriesTheGpuThenFramesInMemory) {
  base::testing::LogCapture logs;
  base::ManualClock clock;
  auto s = script();
  const capture::GpuTexture texture{};
  // The callback builds a new source on each call, though all share one script, so `activate`
  // counts over both tries.
  auto made = start_transform_encoder([&] { return sources_of({s}); }, Codec::H264, kSmallW, kSmallH, 30, 4000, &texture, clock);
  ASSERT_TRUE(made);
  EXPECT_FALSE((*made)->takes_textures());
  EXPECT_EQ(s->count("activate"), 1u) << "the GPU try ends before activation";
  EXPECT_EQ(logs.lines_with("GPU zero-copy unavailable, encoding frames from memory: the GPU can't scale and convert "
                            "the frames: captured textures aren't supported here")
                .size(),
            1u);
  // TransformEncoder overrides the texture call, hence a text slightly different from the default
  // one in VideoEncoder.
  auto refused = (*made)->encode_texture(texture, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "this encoder takes frames in memory");
}

TEST(TransformStreaming, ConvertsTimesAndTearsDown) {
  base::ManualClock clock;
  auto s = script();
  s->layout = PixelLayout::i420;
  {
    // The inner scope exists to destroy the encoder at its end, while the script outlives it and
    // records the teardown.
    auto enc = std::move(*set_up({s}, clock));
    clock.advance(std::chrono::milliseconds(40));
    auto frame = enc->encode_frame(grey(), false);
    ASSERT_TRUE(frame && *frame);
    EXPECT_FALSE((*frame)->keyframe);
    ASSERT_EQ(s->samples.size(), 4u);  // three set-up frames
    // Sample times are in units of 100 ns: 40 ms is 400,000, and one frame at 30 fps is 10,000,000
    // / 30 = 333,333, rounded down. The clock stood still during set-up, so the 40 ms are all that
    // has passed.
    EXPECT_EQ(s->samples.back().time, 400'000);
    EXPECT_EQ(s->samples.back().duration, 333'333);
    EXPECT_EQ(s->input_types[0].layout, PixelLayout::i420);
    // Grey is Y 126, chroma 128, in I420's plane order.
    ASSERT_EQ(s->pictures.back().size(), std::size_t{kSmallW} * kSmallH * 3 / 2);
    // In limited range, grey 0x80 gives 16 + 128 × 219 / 255 = 125.9, rounded to 126. The first
    // byte lies in the Y plane and the last in V.
    EXPECT_EQ(s->pictures.back()[0], 126);
    EXPECT_EQ(s->pictures.back().back(), 128);

    // A single missing byte is enough for the picture to be turned down before conversion could
    // read past its end.
    auto short_frame = enc->encode_frame(Bytes(std::size_t{kSmallW} * kSmallH * 4 - 1), false);
    ASSERT_FALSE(short_frame);
    EXPECT_TRUE(short_frame.error().chain_text().starts_with("invalid source image: "));
    // Cleared as the last step in the scope, so that only the destructor's calls are left to
    // compare, in their exact order.
    s->calls.clear();
  }
  EXPECT_EQ(s->calls, (std::vector<std::string>{"message(end_of_stream)", "message(end_streaming)", "shutdown",
                                                "shutdown_object"}));
}

TEST(TransformStreaming, SynchronousOutputs) {
  using Out = base::Result<ProcessedOutput>;
  // The low five bits of the byte after a start code give the H.264 unit type: 0x67 is 7, a
  // sequence parameter set, and 0x65 below is 5, an IDR picture.
  const Bytes header{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88};
  auto sample = [](Bytes data, bool clean) {
    return Out(ProcessedOutput{.status = OutputStatus::sample, .sample = {.data = std::move(data), .clean_point = clean}});
  };
  auto status = [](OutputStatus st) { return Out(ProcessedOutput{.status = st}); };
  Bytes with_header = header;
  with_header.insert(with_header.end(), idr.begin(), idr.end());
  struct Case {
    const char* what;
    std::vector<Out> outputs;
    std::optional<Bytes> data;  // none: no output
    bool keyframe;
    const char* error;
  };
  // The second case leaves clean_point false and still expects a keyframe: the coded bytes
  // themselves count, not just the transform's flag. The stream change cases show that one change
  // is absorbed within the same frame while three in a row end it with an error.
  for (const Case& c : {
           Case{"need more input: nothing", {status(OutputStatus::need_more_input)}, std::nullopt, false, nullptr},
           Case{"IDR without SPS: header prepended", {sample(idr, false)}, with_header, true, nullptr},
           Case{"IDR with SPS: unchanged", {sample(with_header, true)}, with_header, true, nullptr},
           Case{"P-frame: unchanged", {sample(Bytes{0, 0, 1, 0x41, 1}, false)}, Bytes{0, 0, 1, 0x41, 1}, false, nullptr},
           Case{"one stream change, then a frame", {status(OutputStatus::stream_change), sample(idr, true)}, with_header,
                true, nullptr},
           Case{"three stream changes",
                {status(OutputStatus::stream_change), status(OutputStatus::stream_change),
                 status(OutputStatus::stream_change)},
                std::nullopt, false, "the hardware encoder keeps changing its output format"},
           Case{"failure", {Out(std::unexpected(base::Error("device lost")))}, std::nullopt, false,
                "ProcessOutput: device lost"},
       }) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock;
    auto s = script();
    s->sequence_header = header;
    auto enc = std::move(*set_up({s}, clock));
    // Queued only after set-up, whose own test frames would otherwise take these outputs.
    for (const auto& o : c.outputs) s->outputs.push_back(o);
    auto got = enc->encode_frame(grey(), false);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().chain_text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().chain_text();
    ASSERT_EQ(got->has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ((*got)->data, *c.data);
      EXPECT_EQ((*got)->keyframe, c.keyframe);
    }
  }
}

TEST(TransformStreaming, KeyframesReferencesAndBitrate) {
  base::ManualClock clock;
  auto s = script();
  s->reports_ltr = true;
  auto enc = std::move(*set_up({s}, clock));
  ASSERT_EQ(enc->ltr_slots(), 2);
  s->properties.clear();

  // A keyframe drops the pending use, and the instruction is gone afterwards.
  enc->set_reference_control(ReferenceControl::from_bits(1u << 16 | 1u << 24));
  auto key = enc->encode_frame(grey(), true);
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE((*key)->keyframe);
  // No new instruction is set before this frame. The single property expected over both frames
  // shows that the use of slot 1 was dropped for good, not put off until after the keyframe.
  auto next = enc->encode_frame(grey(), false);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(s->properties, (std::vector<std::pair<CodecProperty, std::uint64_t>>{{CodecProperty::force_keyframe, 1}}));

  // Use, then mark, in that order, both on one frame.
  enc->set_reference_control(ReferenceControl::from_bits(1u | 0u << 8 | 1u << 16 | 1u << 24));
  auto both = enc->encode_frame(grey(), false);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->ltr, (link::flow::LtrReport{.marked = 0, .used = 2}));
  // The list wasn't cleared, so index 0 is still the earlier force_keyframe. Slot 1 is used as a
  // bit, 1 << 1 = 2, in both the report and the low half of 0x10002, whereas the mark takes the
  // slot number itself, 0.
  ASSERT_EQ(s->properties.size(), 3u);
  EXPECT_EQ(s->properties[1], std::pair(CodecProperty::use_ltr_frame, std::uint64_t{0x10002}));
  EXPECT_EQ(s->properties[2], std::pair(CodecProperty::mark_ltr_frame, std::uint64_t{0}));

  // A refused mark fails the frame.
  s->refuses = [](CodecProperty p, std::uint64_t) { return p == CodecProperty::mark_ltr_frame; };
  enc->set_reference_control(ReferenceControl::from_bits(1u));
  auto refused = enc->encode_frame(grey(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "CODECAPI_AVEncVideoMarkLTRFrame: mark long-term reference frame refused");

  s->properties.clear();
  // 4000 is the rate from set-up and the second 5000 a repeat, so neither reaches the codec API.
  // Each real change writes the mean first, then one and a half times it as maximum: 5,000,000 and
  // 7,500,000.
  for (std::uint32_t kbps : {4000u, 5000u, 5000u, 6000u}) enc->set_bitrate(kbps);
  EXPECT_EQ(s->properties, (std::vector<std::pair<CodecProperty, std::uint64_t>>{
                               {CodecProperty::mean_bitrate, 5'000'000},
                               {CodecProperty::max_bitrate, 7'500'000},
                               {CodecProperty::mean_bitrate, 6'000'000},
                               {CodecProperty::max_bitrate, 9'000'000}}));

  // Without a codec API the rate is only remembered.
  base::ManualClock other;
  auto plain = script();
  plain->has_codec_api = false;
  auto bare = std::move(*set_up({plain}, other));
  bare->set_bitrate(7000);
  EXPECT_EQ(bare->kbps(), 7000u);
}

TEST(TransformStreaming, AsynchronousTransformFollowsItsEvents) {
  using Event = base::Result<std::optional<TransformEvent>>;
  auto event = [](TransformEventKind k) { return Event(TransformEvent{.kind = k}); };
  base::ManualClock clock;
  auto s = script();
  s->asynchronous = true;
  // Refusing this control keeps set-up from running its two long-term test frames, so the three
  // events below are enough for it.
  s->refuses = [](CodecProperty p, std::uint64_t) { return p == CodecProperty::ltr_buffer_control; };
  // Set-up's test frame: input wanted, nothing for a while, then output.
  for (auto e : {event(TransformEventKind::need_input), Event(std::nullopt), event(TransformEventKind::have_output)}) {
    s->events.push_back(e);
  }
  // On a second thread, because the empty poll sleeps on the manual clock and would never return
  // unless this thread advanced it.
  auto encoding = std::async(std::launch::async, [&] { return set_up({s}, clock); });
  while (encoding.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Time moves only while somebody sleeps, so the clock doesn't run ahead of the encoder's
    // deadline while it is busy.
    if (clock.sleepers() > 0) clock.advance(kEventPollStep);
    std::this_thread::yield();
  }
  auto made = encoding.get();
  ASSERT_TRUE(made) << made.error().chain_text();
  auto enc = std::move(*made);
  EXPECT_EQ(s->count("unlock_async"), 1u);

  // An error event fails the frame with its status.
  s->events.push_back(event(TransformEventKind::need_input));
  s->events.push_back(Event(TransformEvent{.kind = TransformEventKind::other, .status = std::unexpected(base::Error("E_FAIL"))}));
  auto failed = enc->encode_frame(grey(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "the hardware encoder reported an error: E_FAIL");

  // Silence for the frame's budget: it fails in time on the clock.
  const base::TimePoint start = clock.now();
  auto silent = std::async(std::launch::async, [&] { return enc->encode_frame(grey(), false); });
  while (silent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Thirty steps of 50 ms make up the budget of 1500 ms; the upper bound below leaves room for
    // two more.
    if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  auto timed_out = silent.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().chain_text(), "the hardware encoder didn't respond in time");
  EXPECT_GE(clock.now() - start, kAsyncFrameBudget);
  EXPECT_LE(clock.now() - start, kAsyncFrameBudget + std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace quillet::encoder
