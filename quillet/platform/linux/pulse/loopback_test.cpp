// Against a PulseAudio daemon of the test's own, with tones playing into its
// null sinks.
#include "quillet/platform/linux/pulse/loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>
#include <thread>

#include "quillet/app/host/audio/shared_audio.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/pulse/testing/pulse_daemon.hpp"
#include "quillet/platform/linux/pulse/testing/tone_frequency.hpp"

namespace quillet::platform::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// Gives each test a fresh daemon and points the process at it before the body runs; a failed start
// skips the body. Streams and players are locals of the bodies, so they are gone before the daemon
// that the fixture owns.
class PulseLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error().chain_text();
    daemon = std::move(*started);
    // PulseLoopback takes a clock and no server address, so this has to come before any open().
    daemon->use_in_this_process();
  }
  // Waits (real time, bounded) for `done`.
  template <class F>
  static bool within(std::chrono::milliseconds limit, F done) {
    // The condition is tried before the clock is looked at, so it gets at least one try. It may
    // run many times, and the callers use that to drain the stream or channel on each try.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<PulseDaemon> daemon;
};

TEST_F(PulseLoopbackTest, TheDefaultSinksToneArrivesAs48kStereoFloats) {
  auto tone = daemon->play(1000, -6);
  ASSERT_TRUE(tone.has_value()) << tone.error().chain_text();
  PulseLoopback source(base::system_clock());
  auto stream = source.open();
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text();
  EXPECT_EQ((*stream)->device_id(), testing::kTestSink);
  const auto format = (*stream)->format();
  EXPECT_EQ(format.rate, 48000U);
  EXPECT_EQ(format.channels, 2U);
  EXPECT_EQ(format.sample, audio::SampleFormat::F32);
  std::vector<float> samples;
  bool timed = false;
  // Each try empties the stream into `samples`, which grows across tries, then judges the newest
  // part.
  ASSERT_TRUE(within(5s, [&] {
    for (;;) {
      auto f = (*stream)->next();
      EXPECT_TRUE(f.has_value());
      // An empty optional means nothing more to read for now. An error also leaves the inner loop,
      // but its EXPECT has already failed the test.
      if (!f || !*f) break;
      timed |= (*f)->instant.has_value();
      // Silent pieces are dropped without reading their data, so the sample counts below cover
      // audible pieces only.
      if ((*f)->silent) continue;
      const std::size_t at = samples.size();
      // A frame is two floats, thus 8 bytes: 480 frames add 960 floats and copy 3840 bytes. This
      // relies on the format checked above.
      samples.resize(at + (*f)->frames * 2);
      std::memcpy(samples.data() + at, (*f)->data.data(), (*f)->frames * 8);
    }
    float peak = 0;
    // The last 9600 floats are 4800 stereo frames, 100 ms. The size is compared first because the
    // unsigned subtraction would wrap while fewer are there.
    for (std::size_t i = samples.size() > 9600 ? samples.size() - 9600 : 0; i < samples.size(); ++i) {
      peak = std::max(peak, std::fabs(samples[i]));
    }
    // 24000 floats are 250 ms, more than the 19200 taken from the end below, so that iterator
    // can't fall before the beginning.
    return samples.size() >= 24000 && peak > 0.4F;
  }));
  EXPECT_TRUE(timed);
  const std::vector<float> last(samples.end() - 19200, samples.end());  // 200 ms
  EXPECT_NEAR(testing::tone_frequency(last, 2, 48000), 1000.0, 10.0);  // the left channel
  EXPECT_TRUE((*stream)->default_device_id().has_value());
}

// The wait sleeps through the pieces of a frame and takes them in at its
// end: it returns with the frame there to read, not at its limit.
TEST_F(PulseLoopbackTest, AWaitForAFrameEndsWithTheFrameThere) {
  auto tone = daemon->play(1000, -6);
  ASSERT_TRUE(tone.has_value()) << tone.error().chain_text();
  PulseLoopback source(base::system_clock());
  auto stream = source.open();
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text();
  // Empties the stream and counts the frames taken, silent ones included; on an error it returns
  // the count so far.
  const auto drained = [&] {
    std::size_t frames = 0;
    for (;;) {
      auto f = (*stream)->next();
      EXPECT_TRUE(f.has_value());
      if (!f || !*f) return frames;
      frames += (*f)->frames;
    }
  };
  // Sound must be flowing before the waits are timed, and the backlog is taken out so that the
  // first wait has to wait for new frames.
  ASSERT_TRUE(within(5s, [&] { return drained() > 0; }));
  for (int frame = 0; frame < 5; ++frame) {
    const auto before = std::chrono::steady_clock::now();
    // 960 frames are 20 ms at 48 kHz. With a limit of 10 s, returning within 5 s shows that the
    // frames ended the wait and not the limit.
    EXPECT_TRUE((*stream)->wait_for_frames(960, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // This also empties the stream for the next round. More than 960 may have come in by now,
    // hence no exact count.
    EXPECT_GE(drained(), 960U);
  }
}

TEST_F(PulseLoopbackTest, NoServerIsACaptureFailureOfItsOwn) {
  // Stops the fixture's daemon before open(), so that there is nothing to connect to.
  daemon.reset();
  PulseLoopback source(base::system_clock());
  auto stream = source.open();
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().chain_text().starts_with("can't connect to the sound server")) << stream.error().chain_text();
}

// The capture follows the default sink: onto a new one, off a removed one
// (failing while there is none), and back.
TEST_F(PulseLoopbackTest, TheCaptureFollowsTheDefaultSink) {
  // Made before the registry, so it is there for the first line the audio thread logs and outlives
  // the registry.
  base::testing::LogCapture logs("info");
  boost::asio::io_context io;
  link::queue::SendQueue queue(io.get_executor());
  PulseLoopback source(base::system_clock());
  // The registry is handed the address of `source`, which must therefore be declared before it and
  // destroyed after it.
  audio::AudioRegistry registry(audio::CaptureDeps{&source, &base::system_clock(), audio::create_opus_encoder},
                                audio::start_audio_thread, base::system_clock().now());
  auto [tx, rx] = base::channel<link::crypto::SharedBytes>(io.get_executor(), 16);
  auto subscribed = registry.subscribe(tx, queue, io.get_executor());
  ASSERT_TRUE(subscribed.has_value());
  auto sub = *subscribed;
  // Takes out all that is queued and tells whether there was anything. Nothing runs `io` in this
  // test, so the channel is polled and not awaited.
  const auto heard = [&rx = rx] {
    bool any = false;
    while (rx.try_recv()) any = true;
    return any;
  };

  auto other = daemon->pactl({"load-module", "module-null-sink", "sink_name=quillet_test_other", "rate=48000",
                              "channels=2"});
  ASSERT_TRUE(other.has_value());
  auto tone = daemon->play(440, -6, "quillet_test_other");
  ASSERT_TRUE(tone.has_value());
  // The capture must have opened on the first sink before the default changes; otherwise it could
  // open straight on the new one and log no switch.
  ASSERT_TRUE(within(3s, [&] { return !logs.lines_with("audio capture opened").empty(); }));
  ASSERT_TRUE(daemon->pactl({"set-default-sink", "quillet_test_other"}).has_value());
  EXPECT_TRUE(within(3s, [&] {
    return !logs.lines_with("default audio output device changed, switching capture device").empty();
  }));
  // One opening is from the start and the second from the switch; the channel is looked at only
  // once both are logged.
  EXPECT_TRUE(within(3s, [&] { return logs.lines_with("audio capture opened").size() >= 2 && heard(); }));

  // The player goes before the sink it plays into is unloaded.
  tone->reset();
  ASSERT_TRUE(daemon->pactl({"unload-module", "module-null-sink"}).has_value());  // every sink
  EXPECT_TRUE(within(5s, [&] {
    auto status = sub->shared->capture_status();
    return status && status->starts_with("no default audio output device");
  })) << sub->shared->capture_status().value_or("(none)");
  // The status is published just before the warning is written: wait for the line too.
  EXPECT_TRUE(within(3s, [&] {
    return !logs.lines_with("can't open audio capture (no audio output device?)").empty();
  }));
  // Exactly one line: a capture that had repeated the warning for further failed tries by now
  // would fail here.
  EXPECT_EQ(logs.lines_with("can't open audio capture (no audio output device?)").size(), 1U);

  // The only sink now, so it becomes the default without being set; the status going empty shows
  // that the capture has recovered.
  ASSERT_TRUE(daemon->pactl({"load-module", "module-null-sink", "sink_name=quillet_test_out", "rate=48000",
                             "channels=2"})
                  .has_value());
  EXPECT_TRUE(within(5s, [&] { return !sub->shared->capture_status().has_value(); }));
  // The test's is the only subscription, so its end must also end the shared capture. `sub` is
  // kept to ask about that afterwards.
  registry.unsubscribe(*sub);
  EXPECT_TRUE(within(2s, [&] { return sub->shared->finished(); }));
}

}  // namespace
}  // namespace quillet::platform::pulse
