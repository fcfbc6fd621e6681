// The virtual microphone on a PulseAudio daemon of the test's own: its
// setup, its look-up, and a tone written into the speaker side recorded
// from the microphone side.
#include "quillet/platform/linux/pulse/virtual_mic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// The tone's marks: kLead before it, kEnd after it.
constexpr float kLead = -0.5F;  // below the tone's trough
constexpr float kEnd = 0.5F;    // above its peak
constexpr std::uint32_t kLeadSamples = 48000;
constexpr std::uint32_t kToneSamples = 24000;
constexpr std::uint32_t kEndSamples = 4800;

// `frames` of a 48 kHz sine through the playout's own resampling and
// encoding, in the playout's 40 ms writes, each of which `written` sees.
base::Result<void> write_sine(mic::RenderStream& stream, double hz, std::uint32_t frames,
                              const std::function<void(std::span<const std::uint8_t>)>& written = {}) {
  const Format f = stream.format();
  mic::MicPlayer player;
  player.buffering = false;
  const std::size_t samples = std::size_t{frames} * 48000 / f.rate + 2;
  for (std::size_t i = 0; i < samples; ++i) {
    const double phase = 0.5 + 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0;
    player.buffer.push_back(static_cast<float>(kToneAmplitude * std::sin(phase)));
  }
  mic::ResampleState resample{48000.0 / f.rate, 1.0, 0.0F, 0.0F};
  const std::uint32_t piece = f.rate / 25;
  for (std::uint32_t done = 0; done < frames; done += piece) {
    QUILLET_TRY(stream.write(std::min(piece, frames - done), [&](std::span<std::uint8_t> bytes) {
      mic::fill_mic_buffer(f, resample, player, bytes);
      if (written) written(bytes);
    }));
  }
  return {};
}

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

// The tone between its marks into a mono float stream; the tone's samples
// as written, but for zeros (the resampler's first is one).
base::Result<std::vector<float>> write_tone(mic::RenderStream& stream) {
  QUILLET_TRY(write_mark(stream, kLead, kLeadSamples));
  std::vector<float> tone;
  QUILLET_TRY(write_sine(stream, 440, kToneSamples, [&](std::span<const std::uint8_t> bytes) {
    std::ranges::copy(nonzero_floats(bytes), std::back_inserter(tone));
  }));
  QUILLET_TRY(write_mark(stream, kEnd, kEndSamples));
  return tone;
}

// Waits until the server holds `frames` of sound for the stream,
// the one playing into the speaker side; the stream's connection turns
// meanwhile, to send what it still has.
base::Result<void> wait_until_held(const testing::PulseDaemon& daemon, mic::RenderStream& stream,
                                   std::uint32_t frames) {
  const double want = frames * 1e6 / stream.format().rate;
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

// A stream on the speaker side that plays what `write` writes into it
// (so many frames) with nothing passed over. The stream has no
// prebuffering: it plays on from its opening, and the server passes over
// what is written later than it has played, which on a busy machine can be
// any part of it. So the speaker side stands still from before the stream
// opens until the server holds all of it. Let go, the speaker side plays
// its first block (20 ms here) before the microphone side follows.
base::Result<std::unique_ptr<mic::RenderStream>> play_held(
    const testing::PulseDaemon& daemon, PulseVirtualMic& devices, const mic::VirtualMicEndpoints& endpoints,
    const std::function<base::Result<std::uint32_t>(mic::RenderStream&)>& write) {
  QUILLET_TRY(daemon.pactl({"suspend-sink", kMicSpeaker, "1"}));
  auto stream = QUILLET_TRY(devices.open(endpoints));
  const std::uint32_t frames = QUILLET_TRY(write(*stream));
  QUILLET_TRY(wait_until_held(daemon, *stream, frames));
  QUILLET_TRY(daemon.pactl({"suspend-sink", kMicSpeaker, "0"}));
  return stream;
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
  std::optional<base::Result<std::unique_ptr<mic::RenderStream>>> stream;
  std::vector<float> tone;
  base::Result<mic::RenderStream::Padding> turned;
  HeardTone heard;
  auto recorded = daemon->record(
      kMicSource, {"--format=float32le", "--rate=48000", "--channels=1"}, 1440000 * 4,
      [&](std::span<const std::uint8_t> so_far) {
        if (!stream) {
          stream = play_held(*daemon, devices, **found, [&](mic::RenderStream& s) -> base::Result<std::uint32_t> {
            tone = QUILLET_TRY(write_tone(s));
            return kLeadSamples + kToneSamples + kEndSamples;
          });
        }
        if (!*stream) return true;
        turned = (**stream)->padding();
        heard.add(so_far);
        return heard.ended() || !turned;
      });
  ASSERT_TRUE(recorded.has_value()) << recorded.error().chain_text();
  ASSERT_TRUE(stream && *stream) << (stream ? stream->error().chain_text() : "nothing recorded");
  EXPECT_EQ((**stream)->format(), (Format{Sample::F32, 4, 48000, 1}));
  ASSERT_TRUE(turned.has_value()) << turned.error().chain_text();
  ASSERT_TRUE(heard.ended()) << "no end of the tone in " << recorded->size() / 4 << " samples";
  ASSERT_GT(heard.lead(), 0u) << "none of the " << kLeadSamples << " samples before the tone was heard";
  // Sound lost, added or changed on the way, in blocks or single samples.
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
  // A second of the tone, played once the recording runs; measured over
  // 300 ms from 50 ms after the first sound heard.
  constexpr std::uint32_t kSecond = 44100;
  constexpr std::size_t kFrom = 2205;
  constexpr std::size_t kTo = kFrom + 13230;
  std::optional<base::Result<std::unique_ptr<mic::RenderStream>>> stream;
  std::vector<float> left;
  std::size_t seen = 0;
  auto recorded = daemon->record(
      kMicSource, {"--format=s16le", "--rate=44100", "--channels=2"}, std::size_t{30} * kSecond * 4,
      [&](std::span<const std::uint8_t> so_far) {
        if (!stream) {
          stream = play_held(*daemon, devices, **found, [](mic::RenderStream& s) -> base::Result<std::uint32_t> {
            QUILLET_TRY(write_sine(s, 440, kSecond));
            return kSecond;
          });
        }
        if (!*stream) return true;
        for (; seen + 4 <= so_far.size(); seen += 4) {
          std::int16_t v = 0;
          std::memcpy(&v, so_far.data() + seen, 2);
          if (v != 0 || !left.empty()) left.push_back(static_cast<float>(v) / 32768.0F);
        }
        return left.size() >= kTo;
      });
  ASSERT_TRUE(recorded.has_value()) << recorded.error().chain_text();
  ASSERT_TRUE(stream && *stream) << (stream ? stream->error().chain_text() : "nothing recorded");
  EXPECT_EQ((**stream)->format(), (Format{Sample::I16, 4, 44100, 2}));
  ASSERT_GE(left.size(), kTo) << "a recording of " << recorded->size() / 4 << " frames";
  const std::vector<float> measured(left.begin() + kFrom, left.begin() + kTo);
  EXPECT_NEAR(tone_in(measured, 44100).frequency, 440, 5);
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
