// The virtual microphone on a PulseAudio daemon of the test's own: its
// setup, its look-up, and a tone written into the speaker side recorded
// from the microphone side.
#include "quillet/platform/linux/pulse/virtual_mic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <thread>

#include "quillet/app/host/mic/playout.hpp"
#include "quillet/platform/linux/pulse/testing/pulse_daemon.hpp"
#include "quillet/platform/linux/pulse/testing/tone_frequency.hpp"

namespace quillet::platform::pulse {
namespace {

using namespace std::chrono_literals;
using mic::Format;
using mic::Sample;

constexpr double kToneAmplitude = 0.2512;  // -12 dBFS peak

class VirtualMicTest : public ::testing::Test {
 protected:
  void start_daemon(std::vector<std::string> options = {}) {
    auto started = testing::PulseDaemon::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().chain_text();
    daemon = std::move(*started);
    daemon->use_in_this_process();
  }
  void SetUp() override { start_daemon(); }

  std::unique_ptr<testing::PulseDaemon> daemon;
  PulseVirtualMic devices;
};

// Keeps an open stream 40 ms ahead with a 48 kHz sine, through the playout's
// own resampling and encoding, until stopped.
class ToneFeeder {
 public:
  ToneFeeder(mic::RenderStream& stream, double hz) : thread_([this, &stream, hz] { run(stream, hz); }) {}
  ~ToneFeeder() { (void)error(); }
  std::string error() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void run(mic::RenderStream& stream, double hz) {
    const Format f = stream.format();
    mic::MicPlayer player;
    player.buffering = false;
    mic::ResampleState resample{48000.0 / f.rate, 1.0, 0.0F, 0.0F};
    double phase = 0;
    while (!stop_) {
      auto padding = stream.padding();
      if (!padding) {
        error_ = padding.error().chain_text();
        return;
      }
      const std::int64_t target = std::min<std::int64_t>(padding->buffer, f.rate / 25) - padding->queued;
      if (target > 0) {
        while (player.buffer.size() < static_cast<std::size_t>(target) * 2 + 2) {
          player.buffer.push_back(static_cast<float>(kToneAmplitude * std::sin(phase)));
          phase += 2 * std::numbers::pi * hz / 48000.0;
        }
        auto written = stream.write(static_cast<std::uint32_t>(target), [&](std::span<std::uint8_t> bytes) {
          mic::fill_mic_buffer(f, resample, player, bytes);
        });
        if (!written) {
          error_ = written.error().chain_text();
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

struct Tone {
  double frequency = 0;
  double rms_dbfs = -200;
};

// The tone's frequency and level.
Tone tone_in(const std::vector<float>& samples, double rate) {
  const double frequency = testing::tone_frequency(samples, 1, rate);
  if (frequency == 0) return {};
  double power = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) power += static_cast<double>(samples[i]) * samples[i];
  return {frequency, 10 * std::log10(power / static_cast<double>(samples.size()))};
}

// What of a float recording is the tone: the pieces between gaps of digital
// silence (8 exact zeros in a row, which a tone never has) that last 20 ms
// or more. A writer held back on a loaded machine leaves the microphone
// silent until it writes again, and then writes 40 ms at once; a device
// that lost part of every write would leave only shorter pieces.
class TonePieces {
 public:
  // Takes in the recording so far, of which it has seen a part before.
  void add(std::span<const std::uint8_t> recording) {
    for (; seen_ + sizeof(float) <= recording.size(); seen_ += sizeof(float)) {
      float sample = 0;
      std::memcpy(&sample, recording.data() + seen_, sizeof sample);
      zeros_ = sample == 0.0F ? zeros_ + 1 : 0;
      if (zeros_ < kGap) {
        piece_.push_back(sample);
      } else if (zeros_ == kGap) {
        piece_.resize(piece_.size() - (kGap - 1));
        end_piece();
      }
    }
  }
  [[nodiscard]] std::size_t size() const { return tone_.size() + (piece_.size() >= kPiece ? piece_.size() : 0); }
  [[nodiscard]] std::vector<float> tone() {
    end_piece();
    return tone_;
  }

 private:
  static constexpr std::size_t kGap = 8;
  static constexpr std::size_t kPiece = 960;

  void end_piece() {
    if (piece_.size() >= kPiece) tone_.insert(tone_.end(), piece_.begin(), piece_.end());
    piece_.clear();
  }

  std::size_t seen_ = 0;
  std::size_t zeros_ = 0;
  std::vector<float> piece_;
  std::vector<float> tone_;
};

TEST_F(VirtualMicTest, SetUpMakesBothSidesOnceAndTheLookUpFindsThem) {
  auto none = devices.find();
  ASSERT_TRUE(none.has_value()) << none.error().chain_text();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(devices.setup_unavailable());
  ASSERT_TRUE(devices.set_up().has_value());
  ASSERT_TRUE(devices.set_up().has_value()) << "nothing missing: nothing loaded";
  auto found = devices.find();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "not found" : found.error().chain_text());
  const Format mono_float{Sample::F32, 4, 48000, 1};
  EXPECT_EQ(mic::parse_wave_format((*found)->speaker_format), mono_float);
  EXPECT_EQ(mic::parse_wave_format((*found)->microphone_format), mono_float);
  const auto modules = daemon->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules.has_value());
  for (const char* name : {"sink_name=quillet_mic_speaker", "source_name=quillet_mic"}) {
    std::size_t count = 0;
    for (auto at = modules->find(name); at != std::string::npos; at = modules->find(name, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << name;
  }
}

TEST_F(VirtualMicTest, OnlyTheExactNamesCount) {
  for (const char* args : {"sink_name=Quillet_mic_speaker", "sink_name=quillet_mic_speaker_2"}) {
    ASSERT_TRUE(daemon->pactl({"load-module", "module-null-sink", args}).has_value());
  }
  ASSERT_TRUE(daemon->pactl({"load-module", "module-remap-source", "master=Quillet_mic_speaker.monitor",
                             "source_name=quillet_mic"}).has_value());
  auto found = devices.find();
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

TEST_F(VirtualMicTest, AToneWrittenInSharedModeIsRecordedFromTheMicrophone) {
  ASSERT_TRUE(devices.set_up().has_value());
  auto found = devices.find();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "not found" : found.error().chain_text());
  auto stream = devices.open(**found);
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text();
  EXPECT_EQ((*stream)->format(), (Format{Sample::F32, 4, 48000, 1}));
  ToneFeeder feeder(**stream, 440);
  // 300 ms of the tone, within 10 s of recording: the feeder keeps only
  // 40 ms ahead, and a machine that holds it back longer leaves the
  // microphone silent for as long, which says nothing of the tone's level.
  constexpr std::size_t kMeasured = 14400;
  TonePieces pieces;
  auto recorded = daemon->record(kMicSource, {"--format=float32le", "--rate=48000", "--channels=1"}, 480000 * 4,
                                 [&](std::span<const std::uint8_t> so_far) {
                                   pieces.add(so_far);
                                   return pieces.size() >= kMeasured;
                                 });
  ASSERT_TRUE(recorded.has_value()) << recorded.error().chain_text();
  EXPECT_EQ(feeder.error(), "");
  const std::vector<float> samples = pieces.tone();
  ASSERT_GE(samples.size(), kMeasured) << "a recording of " << recorded->size() / 4 << " samples";
  const Tone tone = tone_in(std::vector<float>(samples.end() - kMeasured, samples.end()), 48000);
  EXPECT_NEAR(tone.frequency, 440, 5);
  EXPECT_NEAR(tone.rms_dbfs, -15, 2);
}

TEST_F(VirtualMicTest, AMicrophoneSideOfItsOwnFormatIsWrittenInThatFormat) {
  ASSERT_TRUE(daemon->pactl({"load-module", "module-null-sink", "sink_name=quillet_mic_speaker", "rate=48000",
                             "channels=2", "format=float32le"}).has_value());
  ASSERT_TRUE(daemon->pactl({"load-module", "module-remap-source", "master=quillet_mic_speaker.monitor",
                             "source_name=quillet_mic", "rate=44100", "channels=2", "format=s16le"}).has_value());
  auto found = devices.find();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "not found" : found.error().chain_text());
  auto stream = devices.open(**found);
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text();
  EXPECT_EQ((*stream)->format(), (Format{Sample::I16, 4, 44100, 2}));
  ToneFeeder feeder(**stream, 440);
  auto recorded = daemon->record(kMicSource, {"--format=s16le", "--rate=44100", "--channels=2"}, 26460 * 4);
  ASSERT_TRUE(recorded.has_value()) << recorded.error().chain_text();
  EXPECT_EQ(feeder.error(), "");
  std::vector<float> left;
  for (std::size_t at = recorded->size() - 13230 * 4; at + 4 <= recorded->size(); at += 4) {
    std::int16_t v = 0;
    std::memcpy(&v, recorded->data() + at, 2);
    left.push_back(static_cast<float>(v) / 32768.0F);
  }
  EXPECT_NEAR(tone_in(left, 44100).frequency, 440, 5);
}

TEST_F(VirtualMicTest, AServerThatRefusesModulesFailsTheSetupWithItsError) {
  daemon.reset();
  start_daemon({"--disallow-module-loading=yes"});
  const auto made = devices.set_up();
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().chain_text().starts_with("can't load module-null-sink: ")) << made.error().chain_text();
  daemon.reset();
  const auto found = devices.find();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().chain_text().starts_with("can't connect to the sound server")) << found.error().chain_text();
}

TEST(VirtualMicFormat, EachSampleSpecAsAWaveFormat) {
  struct Case {
    pa_sample_format_t format;
    std::uint8_t channels;
    std::uint32_t rate;
    base::Result<Format> want;
  };
  const Case cases[] = {
      {PA_SAMPLE_FLOAT32LE, 1, 48000, Format{Sample::F32, 4, 48000, 1}},
      {PA_SAMPLE_S16LE, 2, 44100, Format{Sample::I16, 4, 44100, 2}},
      {PA_SAMPLE_S24LE, 2, 48000, Format{Sample::I24, 6, 48000, 2}},
      {PA_SAMPLE_S32LE, 1, 96000, Format{Sample::I32, 4, 96000, 1}},
      {PA_SAMPLE_S24_32LE, 2, 48000, Format{Sample::I32, 8, 48000, 2}},
      {PA_SAMPLE_U8, 1, 8000, base::fail("unsupported wave format (tag 0xffff, 8 bits)")},
      {PA_SAMPLE_FLOAT32BE, 1, 48000, base::fail("unsupported wave format (tag 0xffff, 32 bits)")},
  };
  for (const auto& c : cases) {
    const auto got = mic::parse_wave_format(wave_format_of(pa_sample_spec{c.format, c.rate, c.channels}));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << pa_sample_format_to_string(c.format);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().chain_text(), c.want.error().chain_text());
    }
  }
}

}  // namespace
}  // namespace quillet::platform::pulse
