/*
 * Records what the default output plays by reading the monitor of the server's default sink.
 * Opening connects, asks for that sink, then records in stereo float, or in the sink's own format
 * if the first attempt fails. After that wait_for_frames() lets data arrive and next() hands it
 * out one fragment at a time, until it returns none. Answers and sound come in only while the
 * stream's own poll loop runs, so requests, waits and reads of an empty buffer each run it.
 */
#include "quillet/platform/linux/pulse/loopback.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <chrono>
#include <string>
#include <thread>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/pulse/poll_loop.hpp"

namespace quillet::platform::pulse {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;
using audio::StreamFormat;

const base::log::Target kPulseLog{"quillet::audio"};

// How long the server may take to answer a request or ready a stream.
constexpr auto kReadyWait = 1s;
// Fragments of 10 ms: the server's default would be seconds long.
constexpr std::uint32_t kFragmentMs = 10;

base::Error pulse_error(pa_context* context) { return base::Error(pa_strerror(pa_context_errno(context))); }

// Waits for a request's answer; a request left unanswered is cancelled so
// that its callback never sees the caller's frame again.
template <class Done>
bool await_operation(PollLoop& loop, pa_operation* op, Done done) {
  // No operation means that the request couldn't even be sent, so there is nothing to wait for or
  // to release.
  if (op == nullptr) return false;
  const bool answered = loop.run_until(done, kReadyWait);
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  return answered;
}

struct ServerInfo {
  bool done = false;
  std::string default_sink;
};

// Filled by the callback while open() waits. `done` marks the end of the answer and `found` that a
// sink was in it, as an unknown name ends the answer without one.
struct SinkInfo {
  bool done = false;
  bool found = false;
  std::string monitor;
  pa_sample_spec spec{};
};

base::Result<SampleFormat> sample_format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S24LE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S24_32LE: return SampleFormat::I32;
    // Other formats, such as the big-endian ones, end open() with the format's name in the error.
    default: return base::fail("unsupported sample format ({})", pa_sample_format_to_string(f));
  }
}

class PulseStream final : public audio::CaptureStream {
 public:
  explicit PulseStream(base::Clock& clock) : clock_(clock) {}
  ~PulseStream() override {
    // The stream goes before the context it belongs to, and both go before the loop, which as a
    // member outlives this body.
    drop_stream();
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  base::Result<void> open() {
    QUILLET_TRY(connect(), "can't connect to the sound server");
    // Keeps the name as it was at opening. default_device_id() asks the server again on each call,
    // so the two differ once the user picks another default output.
    device_ = QUILLET_TRY(default_device_id());
    SinkInfo sink;
    auto* op = pa_context_get_sink_info_by_name(
        context_, device_.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* user) {
          auto& s = *static_cast<SinkInfo*>(user);
          // The callback runs once with the sink and once more with `eol` set and no sink. An
          // error also sets `eol`, which leaves `found` false.
          if (i != nullptr) {
            s.found = true;
            s.monitor = i->monitor_source_name != nullptr ? i->monitor_source_name : "";
            s.spec = i->sample_spec;
          }
          if (eol != 0) s.done = true;
        },
        &sink);
    // The sink may have gone since its name was read, and without a monitor there is nothing to
    // record from. Both are reported like a missing device.
    if (!await_operation(loop_, op, [&] { return sink.done; }) || !sink.found || sink.monitor.empty()) {
      return base::fail("no default audio output device");
    }
    // The server converts to what the encoder takes; should it refuse, the
    // monitor's own format is read and converted here.
    const pa_sample_spec wanted{PA_SAMPLE_FLOAT32LE, audio::kRate, 2};
    auto recorded = record(sink.monitor, wanted);
    if (!recorded) {
      QLOG_DEBUG(kPulseLog, "system format conversion unavailable ({:#}), using the device mix format",
                 recorded.error());
      // record() overwrites stream_, so the stream of the failed attempt has to be released first.
      drop_stream();
      auto sample = QUILLET_TRY(sample_format_of(sink.spec.format));
      // next() divides by the frame size and span_of() by the rate, so neither may be zero.
      if (sink.spec.channels == 0 || sink.spec.rate == 0) return base::fail("invalid mix format");
      QUILLET_TRY(record(sink.monitor, sink.spec), "can't initialize audio capture");
      format_ = StreamFormat{sink.spec.channels, static_cast<std::uint32_t>(pa_frame_size(&sink.spec)),
                             sink.spec.rate, sample};
    }
    return {};
  }

  const std::string& device_id() const override { return device_; }
  StreamFormat format() const override { return format_; }

  // Hands out the next fragment, or none when nothing has arrived. The data stays in the stream's
  // own buffer and isn't copied: it is valid only until the following call, which drops it.
  base::Result<std::optional<audio::Fragment>> next() override {
    if (peeked_) {
      peeked_ = false;
      if (pa_stream_drop(stream_) < 0) return base::fail(pulse_error(context_).context("pa_stream_drop"));
    }
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return base::fail(pulse_error(context_).context("pa_stream_peek"));
    if (bytes == 0) {
      // Takes in what the server sent since the last look, without waiting:
      // once a pass, not once a piece.
      if (!loop_.drain()) return base::fail("the sound server's connection ended");
      // The buffer ran empty, so the chain of instants ends here and the next fragment takes its
      // time from the server's latency again.
      next_instant_.reset();
      if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return base::fail(pulse_error(context_));
      }
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        return base::fail(pulse_error(context_).context("pa_stream_peek"));
      }
      if (bytes == 0) return std::optional<audio::Fragment>{};
    }
    peeked_ = true;
    audio::Fragment f;
    // For example 3840 bytes of stereo float, 8 bytes a frame, are 480 frames.
    f.frames = bytes / format_.block_align;
    // A null pointer with a size is a gap of that length. It is passed on as silence, so that the
    // frames after it keep their place in time.
    if (data == nullptr) {
      f.silent = true;  // a hole in the stream
    } else {
      f.data = ByteView(static_cast<const std::uint8_t*>(data), f.frames * format_.block_align);
    }
    f.instant = instant_of_next();
    // Later fragments of the same look follow on from this one. Reading the latency for each would
    // place them all relative to nearly the same moment, though they play one after another.
    if (f.instant) next_instant_ = *f.instant + span_of(f.frames);
    return std::optional<audio::Fragment>(f);
  }

  // The server sends the monitor in pieces of a few milliseconds as the
  // output plays them. Sleeping until the missing frames have had time to
  // play takes them in with one wake-up where waiting on the connection
  // would wake for every piece; only what is still missing then is awaited
  // piece by piece.
  bool wait_for_frames(std::size_t frames, base::Duration limit) override {
    // Measured in real time and not on clock_, because the sleep and the loop below wait in real
    // time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::size_t bytes = frames * format_.block_align;
    next_instant_.reset();
    bool slept = false;
    for (;;) {
      // Every way out of this loop returns true, also when time runs out or the connection breaks.
      // What really arrived shows only in next().
      const std::size_t readable = pa_stream_readable_size(stream_);
      // A broken stream ends the wait: the next read reports it.
      if (readable == static_cast<std::size_t>(-1) || readable >= bytes) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      if (!slept) {
        slept = true;
        // If 960 frames of 8 bytes are wanted and 1920 bytes are there, 5760 bytes or 720 frames
        // are missing, which is 15 ms at 48000 Hz. The sleep is skipped when it would reach the
        // deadline.
        const auto play = span_of((bytes - readable) / format_.block_align);
        if (play < left) {
          std::this_thread::sleep_for(play);
          // Nothing was taken in during the sleep, so the loop has to run before the readable size
          // is looked at again.
          if (!loop_.drain()) return true;
          continue;
        }
      }
      if (loop_.turn(left) < 0) return true;
    }
  }

  base::Result<std::string> default_device_id() override {
    ServerInfo info;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* i, void* user) {
          auto& s = *static_cast<ServerInfo*>(user);
          // The server may have no default sink. The name then stays empty, which is told apart
          // below from a server that didn't answer.
          if (i != nullptr && i->default_sink_name != nullptr) s.default_sink = i->default_sink_name;
          s.done = true;
        },
        &info);
    if (!await_operation(loop_, op, [&] { return info.done; })) {
      return base::fail(pulse_error(context_).context("the sound server didn't answer"));
    }
    if (info.default_sink.empty()) return base::fail("no default audio output device");
    return info.default_sink;
  }

 private:
  base::Result<void> connect() {
    context_ = pa_context_new(loop_.api(), "quillet");
    if (context_ == nullptr) return base::fail("pa_context_new failed");
    // Without this flag the library could start a sound server of its own when none is running.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::fail(pulse_error(context_));
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool settled = loop_.run_until(
        [&] {
          // Kept outside the lambda so that the last state seen can tell the three endings apart:
          // ready, failed, or still undecided when the time was up.
          state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kReadyWait);
    if (state == PA_CONTEXT_READY) return {};
    if (!settled) return base::fail("the sound server didn't answer within a second");
    return base::fail(pulse_error(context_));
  }

  base::Result<void> record(const std::string& source, const pa_sample_spec& spec) {
    stream_ = pa_stream_new(context_, "quillet loopback", &spec, nullptr);
    if (stream_ == nullptr) return base::fail(pulse_error(context_));
    // For stereo float at 48000 Hz, 10 ms are 480 frames of 8 bytes, so 3840 bytes.
    const auto fragment = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    // The value -1 leaves a field to the server. Only the last one, the fragment size, is set
    // here.
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), fragment};
    // The stream must stay on the monitor it was opened for, or device_ would no longer be true.
    // The two timing flags keep the latency up to date and estimate it between updates, so
    // instant_of_next() needs no request of its own.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return base::fail(pulse_error(context_));
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    const bool settled = loop_.run_until(
        [&] {
          state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kReadyWait);
    if (state == PA_STREAM_READY) return {};
    if (!settled) return base::fail("the recording stream wasn't ready within a second");
    return base::fail(pulse_error(context_));
  }

  // The instant of the next fragment's first frame: the one after the last
  // fragment of this look at the stream, else the server's latency now.
  std::optional<base::TimePoint> instant_of_next() {
    if (next_instant_) return next_instant_;
    pa_usec_t latency = 0;
    int negative = 0;
    // Fails while the server hasn't sent any timing yet. The fragment is then handed out without
    // an instant, and the next one tries again.
    if (pa_stream_get_latency(stream_, &latency, &negative) != 0) return std::nullopt;
    const auto now = clock_.now();
    // A negative latency would put the sound in the future, so it counts as an age of zero.
    const auto age = negative != 0 ? base::Duration{} : std::chrono::microseconds(latency);
    // A latency longer than the clock has run would give a time before the clock's start: at 5 ms
    // with an age of 20 ms the result is 5 ms.
    return now.time_since_epoch() >= age ? now - age : now;
  }

  base::Duration span_of(std::size_t frames) const {
    // Multiplies before dividing to keep the microseconds: 480 frames at 48000 Hz give 10000. A
    // remainder is cut off.
    return std::chrono::microseconds(static_cast<std::int64_t>(frames) * 1'000'000 / format_.rate);
  }

  void drop_stream() {
    if (stream_ == nullptr) return;
    if (peeked_) pa_stream_drop(stream_);
    peeked_ = false;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    // Reset so that a second call does nothing, as when the fallback has dropped the stream and
    // the destructor comes later.
    stream_ = nullptr;
  }

  base::Clock& clock_;
  // Declared before the context: the context's events live in it.
  PollLoop loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // True while the fragment last handed out by next() hasn't been dropped yet.
  bool peeked_ = false;
  std::optional<base::TimePoint> next_instant_;
  std::string device_;
  // Matches the format that open() asks for first: 2 channels of 4-byte floats make 8 bytes a
  // frame. Only the fallback replaces it.
  StreamFormat format_{2, 8, audio::kRate, SampleFormat::F32};
};

}  // namespace

base::Result<std::unique_ptr<audio::CaptureStream>> PulseLoopback::open() {
  auto stream = std::make_unique<PulseStream>(clock_);
  // On failure the unfinished stream is destroyed here, and its destructor releases whatever had
  // been set up by then.
  QUILLET_TRY(stream->open());
  return std::unique_ptr<audio::CaptureStream>(std::move(stream));
}

}  // namespace quillet::platform::pulse

namespace quillet::audio {

LoopbackSource& system_loopback_source() {
  // Made on the first call and shared by all later ones, so the caller gets a reference and must
  // not delete it. Each open() on it makes a separate stream with its own connection.
  static platform::pulse::PulseLoopback source(base::system_clock());
  return source;
}

}  // namespace quillet::audio
