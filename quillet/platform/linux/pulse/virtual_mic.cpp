#include "quillet/platform/linux/pulse/virtual_mic.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstring>
#include <string>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/pulse/poll_loop.hpp"

namespace quillet::platform::pulse {
namespace {

using namespace std::chrono_literals;
using mic::Format;
using mic::Sample;

const base::log::Target kMicLog{"quillet_lib::host::mic::pulse"};

// How long the server may take to answer, ready a stream or load a module.
constexpr auto kServerWait = 2s;
constexpr std::uint32_t kBufferMs = 100;
// The tag given to formats outside the table: no wave format has it.
constexpr std::uint16_t kUnknownTag = 0xFFFF;

const char* const kSpeakerModule =
    "sink_name=quillet_mic_speaker rate=48000 channels=1 format=float32le "
    "sink_properties='device.description=\"Quillet microphone (speaker side)\"'";
const char* const kSourceModule =
    "master=quillet_mic_speaker.monitor source_name=quillet_mic rate=48000 channels=1 format=float32le "
    "source_properties='device.description=\"Quillet microphone\"'";

// A loop and a context of our own, connected; freed together.
class Client {
 public:
  Client() = default;
  ~Client() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<void> connect() {
    context_ = pa_context_new(loop_.api(), "quillet microphone");
    if (context_ == nullptr) return base::fail("can't connect to the sound server: pa_context_new failed");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::fail(error().context("can't connect to the sound server"));
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = run_for([&] {
      state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (state == PA_CONTEXT_READY) return {};
    if (!settled) return base::fail("can't connect to the sound server: no answer");
    return base::fail(error().context("can't connect to the sound server"));
  }

  // Runs the loop until `done()`, or fails after kServerWait.
  template <class Done>
  bool run_for(Done done) {
    return loop_.run_until(done, kServerWait);
  }
  // Waits for a request's answer; an unanswered one is cancelled so that
  // its callback never sees the caller's frame again.
  template <class Done>
  bool complete(pa_operation* op, Done done) {
    if (op == nullptr) return false;
    const bool answered = run_for(done);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    return answered;
  }
  // What the server has sent us, without waiting.
  bool drain() { return loop_.drain(); }
  // Sends what was queued, without looking for news.
  void flush() { loop_.flush(); }

  [[nodiscard]] base::Error error() const { return base::Error(pa_strerror(pa_context_errno(context_))); }
  pa_context* context() { return context_; }

 private:
  // Declared first: the context's events live in it and go last.
  PollLoop loop_;
  pa_context* context_ = nullptr;
};

struct DeviceLookup {
  bool done = false;
  std::optional<pa_sample_spec> spec;
};

// The sink or source of exactly this name (the server's names compare
// case-sensitively; the answer's name is checked all the same).
base::Result<std::optional<pa_sample_spec>> device_spec(Client& client, const char* name, bool sink) {
  DeviceLookup lookup;
  pa_operation* op = nullptr;
  if (sink) {
    op = pa_context_get_sink_info_by_name(
        client.context(), name,
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          auto& l = *static_cast<DeviceLookup*>(user);
          if (i != nullptr && std::strcmp(i->name, kMicSpeaker) == 0) l.spec = i->sample_spec;
          if (eol != 0) l.done = true;
        },
        &lookup);
  } else {
    op = pa_context_get_source_info_by_name(
        client.context(), name,
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          auto& l = *static_cast<DeviceLookup*>(user);
          if (i != nullptr && std::strcmp(i->name, kMicSource) == 0) l.spec = i->sample_spec;
          if (eol != 0) l.done = true;
        },
        &lookup);
  }
  if (!client.complete(op, [&] { return lookup.done; })) {
    return base::fail(client.error().context("the sound server didn't answer"));
  }
  return lookup.spec;
}

base::Result<void> load_module(Client& client, const char* module, const char* args) {
  struct Loaded {
    bool done = false;
    std::uint32_t index = PA_INVALID_INDEX;
  } loaded;
  auto* op = pa_context_load_module(
      client.context(), module, args,
      [](pa_context*, std::uint32_t index, void* user) {
        auto& l = *static_cast<Loaded*>(user);
        l.index = index;
        l.done = true;
      },
      &loaded);
  if (!client.complete(op, [&] { return loaded.done; }) || loaded.index == PA_INVALID_INDEX) {
    return base::fail(client.error().context(fmt::format("can't load {}", module)));
  }
  return {};
}

pa_sample_spec spec_of(const Format& f) {
  pa_sample_format_t format = PA_SAMPLE_FLOAT32LE;
  switch (f.sample) {
    case Sample::F32: format = PA_SAMPLE_FLOAT32LE; break;
    case Sample::I16: format = PA_SAMPLE_S16LE; break;
    case Sample::I24: format = PA_SAMPLE_S24LE; break;
    case Sample::I32: format = PA_SAMPLE_S32LE; break;
  }
  return pa_sample_spec{format, f.rate, static_cast<std::uint8_t>(f.channels)};
}

// A playback stream on the speaker side, on a main loop of its own that the
// microphone thread turns on every call.
class PulseRenderStream final : public mic::RenderStream {
 public:
  explicit PulseRenderStream(Format format) : format_(format) {}
  ~PulseRenderStream() override {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  PulseRenderStream(const PulseRenderStream&) = delete;
  PulseRenderStream& operator=(const PulseRenderStream&) = delete;

  base::Result<void> start() {
    QUILLET_TRY(client_.connect());
    const pa_sample_spec spec = spec_of(format_);
    stream_ = pa_stream_new(client_.context(), "Quillet controller microphone", &spec, nullptr);
    if (stream_ == nullptr) return base::fail(client_.error());
    const auto buffer = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferMs * PA_USEC_PER_MSEC, &spec));
    // No prebuffering: playback starts with the first write and never
    // pauses on an empty buffer, so the microphone side keeps its clock.
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), buffer, 0, static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1)};
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, kMicSpeaker, &attr, flags, nullptr, nullptr) < 0) {
      return base::fail(client_.error());
    }
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    const bool settled = client_.run_for([&] {
      state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (state != PA_STREAM_READY) {
      return base::fail(settled ? client_.error() : base::Error("the playback stream wasn't ready in time"));
    }
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    buffer_frames_ = static_cast<std::uint32_t>((got != nullptr ? got->tlength : buffer) / pa_frame_size(&spec));
    QLOG_DEBUG_F(kMicLog,
                 (base::log::Fields{base::log::field("frames", buffer_frames_), base::log::field("rate", format_.rate)}),
                 "virtual microphone buffer");
    return {};
  }

  Format format() const override { return format_; }

  base::Result<Padding> padding() override {
    QUILLET_TRY(check());
    const std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<std::size_t>(-1)) return base::fail(client_.error());
    const auto free_frames = static_cast<std::uint32_t>(writable / format_.block_align);
    return Padding{free_frames >= buffer_frames_ ? 0 : buffer_frames_ - free_frames, buffer_frames_};
  }

  // Follows `padding`, whose drain took in the server's news: the write only
  // sends, one turn of the loop a round instead of three.
  base::Result<void> write(std::uint32_t frames, const Fill& fill) override {
    QUILLET_TRY(check_state());
    const std::size_t bytes = std::size_t{frames} * format_.block_align;
    void* data = nullptr;
    std::size_t room = bytes;
    if (pa_stream_begin_write(stream_, &data, &room) < 0 || data == nullptr || room < bytes) {
      // The server lent less than asked: fill our own buffer, which it copies.
      if (data != nullptr) pa_stream_cancel_write(stream_);
      own_.resize(bytes);
      fill(std::span<std::uint8_t>(own_));
      if (pa_stream_write(stream_, own_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return base::fail(client_.error());
      }
    } else {
      fill(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), bytes));
      if (pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return base::fail(client_.error());
    }
    client_.flush();
    return check_state();
  }

 private:
  // Takes in the server's news and fails once the stream or connection is gone.
  base::Result<void> check() {
    if (!client_.drain()) return base::fail("the sound server's connection ended");
    return check_state();
  }
  base::Result<void> check_state() {
    if (pa_context_get_state(client_.context()) != PA_CONTEXT_READY ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return base::fail(client_.error());
    }
    return {};
  }

  Format format_;
  Client client_;
  pa_stream* stream_ = nullptr;
  std::uint32_t buffer_frames_ = 0;
  Bytes own_;
};

}  // namespace

Bytes wave_format_of(const pa_sample_spec& spec) {
  const auto channels = static_cast<std::uint16_t>(spec.channels);
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE: return mic::wave_format_bytes(mic::kTagFloat, channels, spec.rate, 32);
    case PA_SAMPLE_S16LE: return mic::wave_format_bytes(mic::kTagPcm, channels, spec.rate, 16);
    case PA_SAMPLE_S24LE: return mic::wave_format_bytes(mic::kTagPcm, channels, spec.rate, 24);
    case PA_SAMPLE_S32LE: return mic::wave_format_bytes(mic::kTagPcm, channels, spec.rate, 32);
    case PA_SAMPLE_S24_32LE: return mic::wave_format_bytes(mic::kTagPcm, channels, spec.rate, 32, 24);
    default: {
      const auto bits = static_cast<std::uint16_t>(pa_sample_size_of_format(spec.format) * 8);
      return mic::wave_format_bytes(kUnknownTag, channels, spec.rate, bits);
    }
  }
}

base::Result<std::optional<mic::VirtualMicEndpoints>> PulseVirtualMic::find() {
  Client client;
  QUILLET_TRY(client.connect());
  const auto speaker = QUILLET_TRY(device_spec(client, kMicSpeaker, true));
  if (!speaker) return std::nullopt;
  const auto source = QUILLET_TRY(device_spec(client, kMicSource, false));
  if (!source) return std::nullopt;
  return mic::VirtualMicEndpoints{wave_format_of(*speaker), wave_format_of(*source), kMicSpeaker};
}

base::Result<std::unique_ptr<mic::RenderStream>> PulseVirtualMic::open(const mic::VirtualMicEndpoints& endpoints) {
  const Format microphone = QUILLET_TRY(mic::parse_wave_format(endpoints.microphone_format), "the microphone's format");
  const Format speaker = QUILLET_TRY(mic::parse_wave_format(endpoints.speaker_format), "the speaker side's format");
  const bool shared = mic::shared_mode(speaker, microphone);
  // Shared: mono float at 48 kHz, which the server converts. Otherwise the
  // microphone side's own format, so that programs read what was written.
  const Format write = shared ? Format{Sample::F32, 4, 48000, 1} : microphone;
  auto stream = std::make_unique<PulseRenderStream>(write);
  QUILLET_TRY(stream->start(), "can't open the virtual microphone ({})", shared ? "shared" : "exclusive");
  QLOG_INFO_F(kMicLog,
              (base::log::Fields{base::log::field("shared", shared), base::log::field("render", speaker),
                                 base::log::field("capture", microphone)}),
              "writing into the virtual microphone");
  return std::unique_ptr<mic::RenderStream>(std::move(stream));
}

base::Result<void> PulseVirtualMic::set_up() {
  Client client;
  QUILLET_TRY(client.connect());
  // Only what is missing: a second sink of the same name would be refused.
  const auto speaker = QUILLET_TRY(device_spec(client, kMicSpeaker, true));
  if (!speaker) QUILLET_TRY(load_module(client, "module-null-sink", kSpeakerModule));
  const auto source = QUILLET_TRY(device_spec(client, kMicSource, false));
  if (!source) QUILLET_TRY(load_module(client, "module-remap-source", kSourceModule));
  return {};
}

}  // namespace quillet::platform::pulse
