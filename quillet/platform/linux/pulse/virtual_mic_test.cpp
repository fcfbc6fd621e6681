// The virtual microphone on a PulseAudio daemon of the test's own: its
// setup, its look-up, and a tone written into the speaker side recorded
// from the microphone side.
#include "quillet/platform/linux/pulse/virtual_mic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The tone through the playout's own resampling and encoding, in the
// playout's 40 ms writes, after a second of kLead and before 100 ms of
// kEnd. Returns the tone's samples as written, but for zeros (the
// resampler's first is one).
constexpr float kLead = -0.5F;  // below the tone's trough
constexpr float kEnd = 0.5F;    // above its peak
constexpr std::uint32_t kLeadSamples = 48000;
constexpr std::uint32_t kToneSamples = 24000;
constexpr std::uint32_t kEndSamples = 4800;
constexpr std::uint32_t kWrite = 1920;

std::vector<float> nonzero_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> samples;
  for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
    float sample = 0;
    std::memcpy(&sample, bytes.data() + at, sizeof sample);
    if (sample != 0.0F) samples.push_back(sample);
  }
  return samples;
}

base::Result<void> write_mark(mic::RenderStream& stream, float mark, std::uint32_t frames) {
  return stream.write(frames, [mark](std::span<std::uint8_t> bytes) {
    for (std::size_t at = 0; at + sizeof mark <= bytes.size(); at += sizeof mark) {
      std::memcpy(bytes.data() + at, &mark, sizeof mark);
    }
  });
}

base::Result<std::vector<float>> write_tone(mic::RenderStream& stream, double hz) {
  const Format f = stream.format();
  mic::MicPlayer player;
  player.buffering = false;
  mic::ResampleState resample{48000.0 / f.rate, 1.0, 0.0F, 0.0F};
  for (std::size_t i = 0; i <= kToneSamples; ++i) {
    const double phase = 0.5 + 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
    player.buffer.push_back(static_cast<float>(kToneAmplitude * std::sin(phase)));
  }
  QUILLET_TRY(write_mark(stream, kLead, kLeadSamples));
  std::vector<float> tone;
  for (std::uint32_t done = 0; done < kToneSamples; done += kWrite) {
    QUILLET_TRY(stream.write(std::min(kWrite, kToneSamples - done), [&](std::span<std::uint8_t> bytes) {
      mic::fill_mic_buffer(f, resample, player, bytes);
      std::ranges::copy(nonzero_floats(bytes), std::back_inserter(tone));
    }));
  }
  QUILLET_TRY(write_mark(stream, kEnd, kEndSamples));
  return tone;
}

// Waits until the server holds `frames` of 48 kHz sound for the stream,
// the one playing into the speaker side; the stream's connection turns
// meanwhile, to send what it still has.
base::Result<void> wait_until_held(const testing::PulseDaemon& daemon, mic::RenderStream& stream,
                                   std::uint32_t frames) {
  const double want = frames * 1e6 / 48000;
  constexpr std::string_view kHeld = "\"buffer_latency_usec\":";
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    QUILLET_TRY(stream.padding());
    const auto inputs = QUILLET_TRY(daemon.pactl({"-f", "json", "list", "sink-inputs"}));
    const auto at = inputs.find(kHeld);
    const double held = at == std::string::npos ? 0 : std::strtod(inputs.c_str() + at + kHeld.size(), nullptr);
    if (held >= want) return {};
    if (std::chrono::steady_clock::now() > give_up) {
      return base::fail("the server held {:.0f} of {:.0f} microseconds written", held, want);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The tone played into the microphone with nothing passed over. The stream
// has no prebuffering: it plays on from its opening, and the server passes
// over what is written later than it has played, which on a busy machine
// can be any part of the tone. So the speaker side stands still from before
// the stream opens until the server holds all of it. Let go, the speaker
// side plays its first block (20 ms here) before the microphone side
// follows: that falls in the lead, whose heard part the test sees.
base::Result<std::vector<float>> play_tone(const testing::PulseDaemon& daemon, PulseVirtualMic& devices,
                                           const mic::VirtualMicEndpoints& endpoints,
                                           std::unique_ptr<mic::RenderStream>& stream) {
  QUILLET_TRY(daemon.pactl({"suspend-sink", kMicSpeaker, "1"}));
  stream = QUILLET_TRY(devices.open(endpoints));
  auto tone = QUILLET_TRY(write_tone(*stream, 440));
  QUILLET_TRY(wait_until_held(daemon, *stream, kLeadSamples + kToneSamples + kEndSamples));
  QUILLET_TRY(daemon.pactl({"suspend-sink", kMicSpeaker, "0"}));
  return tone;
}

// What a float recording holds of that tone: how much of its lead, and
// every sample after the lead that is neither silence nor the end mark.
class HeardTone {
 public:
  // Takes in the recording so far, of which it has seen a part before.
  void add(std::span<const std::uint8_t> recording) {
    for (; !ended_ && seen_ + sizeof(float) <= recording.size(); seen_ += sizeof(float)) {
      float sample = 0;
      std::memcpy(&sample, recording.data() + seen_, sizeof sample);
      if (sample == kLead && tone_.empty()) {
        ++lead_;
      } else if (sample == kEnd) {
        ended_ = true;
      } else if (lead_ > 0 && sample != 0.0F) {
        tone_.push_back(sample);
      }
    }
  }
  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] std::size_t lead() const { return lead_; }
  [[nodiscard]] const std::vector<float>& tone() const { return tone_; }

 private:
  std::size_t seen_ = 0;
  std::size_t lead_ = 0;
  bool ended_ = false;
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
  // Played once the recording runs, so that all of it can be heard; the
  // stream's connection keeps turning while it plays.
  std::unique_ptr<mic::RenderStream> stream;
  std::optional<base::Result<std::vector<float>>> written;
  base::Result<mic::RenderStream::Padding> turned;
  HeardTone heard;
  auto recorded = daemon->record(kMicSource, {"--format=float32le", "--rate=48000", "--channels=1"}, 1440000 * 4,
                                 [&](std::span<const std::uint8_t> so_far) {
                                   if (!written) written = play_tone(*daemon, devices, **found, stream);
                                   if (!*written) return true;
                                   turned = stream->padding();
                                   heard.add(so_far);
                                   return heard.ended() || !turned;
                                 });
  ASSERT_TRUE(recorded.has_value()) << recorded.error().chain_text();
  ASSERT_TRUE(written && *written) << (written ? written->error().chain_text() : "nothing recorded");
  EXPECT_EQ(stream->format(), (Format{Sample::F32, 4, 48000, 1}));
  ASSERT_TRUE(turned.has_value()) << turned.error().chain_text();
  ASSERT_TRUE(heard.ended()) << "no end of the tone in " << recorded->size() / 4 << " samples";
  ASSERT_GT(heard.lead(), 0u) << "none of the " << kLeadSamples << " samples before the tone was heard";
  // Sound lost, added or changed on the way, in blocks or single samples.
  const std::vector<float>& tone = **written;
  const auto differ = std::ranges::mismatch(heard.tone(), tone);
  EXPECT_TRUE(differ.in1 == heard.tone().end() && differ.in2 == tone.end())
      << "heard " << heard.tone().size() << " of the " << tone.size() << " samples written, the first "
      << differ.in2 - tone.begin() << " of them as written";
  const Tone heard_tone = tone_in(heard.tone(), 48000);
  EXPECT_NEAR(heard_tone.frequency, 440, 5);
  EXPECT_NEAR(heard_tone.rms_dbfs, -15, 2);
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
