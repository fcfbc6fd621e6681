/*
 * Runs CaptureLoop pass by pass without a thread, against a scripted stream, a clock moved by hand
 * and an encoder that makes three-byte packets. A test queues samples or failures in the source,
 * moves the clock, makes a pass and reads back what reached the subscriber's channel. The packets
 * pass through the real SharedAudio, so the tests read sequence numbers, start flags and
 * timestamps from the packet bytes. Samples must be queued before the pass that is to drain them,
 * and the loop, the stream and the sample remainder live on from one pass to the next within a
 * test.
 */
#include "quillet/app/host/audio/capture_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <set>

#include "quillet/app/host/audio/testing/scripted_source.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::audio {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSource;

// The expected timestamps subtract this, so a frame timed without regard to the encoder's lag
// fails the comparison.
constexpr auto kLookahead = 6500us;

// Packets of three bytes; fails the calls the test names.
class FakeEncoder final : public FrameEncoder {
 public:
  explicit FakeEncoder(std::set<int> failing = {}) : failing_(std::move(failing)) {}
  base::Result<std::size_t> encode(std::span<const float>, std::span<std::uint8_t> packet) override {
    // Calls count from 1 and a failed call counts too, so {2} fails the second frame and lets the
    // third through.
    if (failing_.contains(++calls_)) return base::fail("opus_encode_float: internal error");
    packet[0] = static_cast<std::uint8_t>(calls_);
    packet[1] = packet[2] = 0xAB;
    return 3;
  }
  base::Duration lookahead() const override { return kLookahead; }

 private:
  std::set<int> failing_;
  int calls_ = 0;
};

struct Packet {
  std::uint32_t seq;
  bool start;
  std::uint64_t micros;
  std::size_t opus;
};

// Both channels carry the same sine. At 1 kHz a period is 48 frames, and each call starts again at
// phase zero.
std::vector<float> tone(std::size_t frames, float level = 0.5F) {
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = s[2 * i + 1] = level * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
  }
  return s;
}
std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames * 2, 0.0F); }

class CaptureLoopTest : public ::testing::Test {
 protected:
  explicit CaptureLoopTest(std::set<int> failing = {}) {
    // The queue holds 1024 packets, far more than a test makes between two takes, so a missing
    // packet means that the loop didn't send it.
    auto [tx, rx] = base::channel<link::crypto::SharedBytes>(io.get_executor(), 1024);
    packets = std::move(rx);
    shared = std::make_shared<SharedAudio>(AudioSubscriber{std::move(tx), 1}, epoch);
    loop.emplace(shared, source, clock, std::make_unique<FakeEncoder>(std::move(failing)));
  }
  // Empties the channel without waiting and decodes the header that audio_packet writes: the start
  // flag in bit 0 of byte 1, the sequence at byte 4, the microseconds at byte 16. The header's 24
  // bytes are taken off to give the Opus length.
  std::vector<Packet> take() {
    std::vector<Packet> out;
    while (auto p = packets.try_recv()) {
      const Bytes& b = **p;
      out.push_back({base::load_le<std::uint32_t>(&b[4]), (b[1] & 1) != 0, base::load_le<std::uint64_t>(&b[16]),
                     b.size() - 24});
    }
    return out;
  }
  std::uint64_t micros(base::TimePoint t) const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - epoch).count());
  }
  // A pass after the poll interval.
  CaptureLoop::Next pass() {
    clock.advance(5ms);
    return loop->pass();
  }

  base::ManualClock clock;
  // Lies 10 s before the clock's start, so that instants reaching back by a frame and the
  // lookahead stay after it; an instant at or before the epoch would be sent as 0.
  base::TimePoint epoch = clock.now() - 10s;
  boost::asio::io_context io;
  base::Receiver<link::crypto::SharedBytes> packets;
  ScriptedSource source;
  std::shared_ptr<SharedAudio> shared;
  std::optional<CaptureLoop> loop;
};

TEST_F(CaptureLoopTest, CutsTwentyMillisecondFramesTimedFromTheFragmentsInstant) {
  const auto played = clock.now() - 30ms;
  const auto sound = tone(1440);  // 30 ms in three fragments, one carrying the instant
  // 960 floats are 480 stereo frames, or 10 ms. The three fragments hold 1440 frames: one packet
  // of 960, with 480 left for the next pass.
  source.push_samples({sound.begin(), sound.begin() + 960}, played);
  source.push_samples({sound.begin() + 960, sound.begin() + 1920}, played + 1s);  // only a drain's first counts
  source.push_samples({sound.begin() + 1920, sound.end()});
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);
  auto first = take();
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].seq, 1U);
  EXPECT_TRUE(first[0].start);
  EXPECT_EQ(first[0].micros, micros(played - kLookahead));
  // The next frame starts with the 10 ms left over, before the next
  // drain's instant.
  const auto next_played = clock.now() + 2ms;
  source.push_samples(tone(480), next_played);
  (void)pass();
  auto second = take();
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].seq, 2U);
  EXPECT_FALSE(second[0].start);
  EXPECT_EQ(second[0].micros, micros(next_played - 10ms - kLookahead));
}

TEST_F(CaptureLoopTest, WithoutInstantsFramesAreTimedFromArrival) {
  source.push_samples(tone(960));
  (void)loop->pass();
  auto p = take();
  ASSERT_EQ(p.size(), 1U);
  // The drained sound is taken to end now, so its 960 frames began 20 ms ago.
  EXPECT_EQ(p[0].micros, micros(clock.now() - 20ms - kLookahead));
}

TEST_F(CaptureLoopTest, GateSendsFifteenSilentFramesThenStopsAndFlagsTheNextSound) {
  source.push_samples(tone(960));
  // With the tone this makes 21 frames in a single pass, of which the last five are gated.
  for (int i = 0; i < 20; ++i) source.push_samples(silence(960));
  (void)loop->pass();
  auto p = take();
  ASSERT_EQ(p.size(), 16U);  // the sound and 15 silent frames
  EXPECT_TRUE(p[0].start);
  EXPECT_EQ(p[15].seq, 16U);
  source.push_samples(tone(960));
  (void)pass();
  p = take();
  ASSERT_EQ(p.size(), 1U);
  EXPECT_EQ(p[0].seq, 17U);  // gated frames took no numbers
  EXPECT_TRUE(p[0].start);
}

TEST_F(CaptureLoopTest, AfterSixtyMillisecondsWithoutDataThePartialFrameAndOneZeroFrameGo) {
  source.push_samples(tone(960 + 300));
  (void)loop->pass();
  EXPECT_EQ(take().size(), 1U);
  // The idle limit is 60 ms since the last data: 56 ms falls short of it, and the 5 ms that the
  // next pass adds makes 61.
  clock.advance(56ms);
  (void)loop->pass();  // 56 ms: not yet
  EXPECT_TRUE(take().empty());
  (void)pass();
  auto p = take();
  ASSERT_EQ(p.size(), 2U);
  EXPECT_EQ(p[0].seq, 2U);
  // The 300 leftover frames last 6.25 ms but take up a whole packet, so the zero frame is timed 20
  // ms after them.
  EXPECT_EQ(p[1].micros - p[0].micros, 20'000U);
  // Idle now: nothing more, and the next sound starts afresh.
  (void)pass();
  EXPECT_TRUE(take().empty());
  source.push_samples(tone(960));
  (void)pass();
  p = take();
  ASSERT_EQ(p.size(), 1U);
  EXPECT_TRUE(p[0].start);
}

// Between passes the loop waits for the sound that completes its next frame,
// and no longer than until the idle rule falls due (100 ms once idle).
TEST_F(CaptureLoopTest, WaitsForWhatCompletesAFrameUntilTheIdleRuleIsDue) {
  source.answer_waits();
  // This call never reaches a stream, so it leaves no entry in the waits compared at the end.
  EXPECT_FALSE(loop->wait_for_sound()) << "no stream yet";
  source.push_samples(tone(960 + 300));
  (void)loop->pass();
  EXPECT_TRUE(loop->wait_for_sound());
  clock.advance(40ms);
  EXPECT_TRUE(loop->wait_for_sound());
  clock.advance(30ms);
  (void)loop->pass();  // the idle rule flushes
  EXPECT_EQ(take().size(), 3U);
  EXPECT_TRUE(loop->wait_for_sound());
  using Wait = std::pair<std::size_t, base::Duration>;
  // After 1260 frames 300 are left over, so 660 complete the next frame. The 61 ms end just past
  // the 60 ms idle limit, and 40 ms later 21 remain. The flush leaves nothing over, so the idle
  // loop asks for a full 960.
  EXPECT_EQ(source.waits(), (std::vector<Wait>{{660, 61ms}, {660, 21ms}, {960, 100ms}}));
}

TEST_F(CaptureLoopTest, OpenFailuresPublishTheTextWarnFirstAndEveryThirtiethAndRecover) {
  base::testing::LogCapture logs("warn");
  source.fail_opens("no default audio output device");
  for (int i = 0; i < 31; ++i) EXPECT_EQ(loop->pass(), CaptureLoop::Next::retry);
  EXPECT_EQ(shared->capture_status(), "no default audio output device");
  // Of 31 failures two are logged, while the status holds the text throughout.
  EXPECT_EQ(logs.lines_with("can't open audio capture (no audio output device?): no default audio output device").size(),
            2U);
  source.fail_opens(std::nullopt);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);
  EXPECT_EQ(shared->capture_status(), std::nullopt);
}

TEST_F(CaptureLoopTest, ABrokenStreamOrANewDefaultDeviceReopensAfterFlushing) {
  base::testing::LogCapture logs("info");
  // One frame of 960 is cut and 240 frames remain for the flush.
  source.push_samples(tone(1200));
  source.push_failure("Connection terminated");
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::reopen);
  EXPECT_EQ(take().size(), 3U);  // the whole frame, the flushed rest, one zero frame
  EXPECT_EQ(logs.lines_with("audio capture interrupted, reopening: Connection terminated").size(), 1U);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);
  // The broken pass doesn't reopen by itself; the second open came with the pass after it.
  EXPECT_EQ(source.opens(), 2);

  source.set_default_device("headphones");
  clock.advance(900ms);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);  // looked at only once a second
  clock.advance(200ms);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::reopen);
  EXPECT_EQ(logs.lines_with("default audio output device changed, switching capture device").size(), 1U);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);
  clock.advance(1100ms);
  EXPECT_EQ(loop->pass(), CaptureLoop::Next::poll);  // the new stream's device
}

class FailingEncodeTest : public CaptureLoopTest {
 protected:
  // The second encode call fails, whichever pass makes it.
  FailingEncodeTest() : CaptureLoopTest({2}) {}
};

TEST_F(FailingEncodeTest, AFailedEncodeDropsThatFrameOnly) {
  base::testing::LogCapture logs("warn");
  source.push_samples(tone(960 * 3));
  (void)loop->pass();
  EXPECT_EQ(take().size(), 1U);  // cutting stopped at the failure
  EXPECT_EQ(logs.lines_with("Opus encoding failed: opus_encode_float: internal error").size(), 1U);
  // The frame after it waits for the next data, and numbers go on.
  source.push_samples(tone(960));
  (void)pass();
  auto p = take();
  ASSERT_EQ(p.size(), 2U);
  // The dropped frame took no number. The third frame was left over from the first pass and goes
  // out as 2, ahead of the new one.
  EXPECT_EQ(p[0].seq, 2U);
  EXPECT_EQ(p[1].seq, 3U);
}

}  // namespace
}  // namespace quillet::audio
