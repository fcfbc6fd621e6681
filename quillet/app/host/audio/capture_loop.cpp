/*
 * Captures loopback sound, cuts it into 20 ms stereo frames at 48 kHz and hands the encoded ones
 * that the gate admits to SharedAudio. run_audio_capture repeats pass() until the stop flag is
 * set, and waits between passes as the returned Next tells it. A pass drains the stream into
 * staging_, then either cuts frames out of accumulator_ or applies the idle rule. base_ is the
 * instant of the first sample in accumulator_, so code that changes the front of one must adjust
 * the other.
 */
#include "quillet/app/host/audio/capture_loop.hpp"

#include <algorithm>
#include <mutex>

#include "quillet/base/log.hpp"
#include "quillet/base/thread_priority.hpp"

namespace quillet::audio {
namespace {

using namespace std::chrono_literals;

const base::log::Target kCaptureLog{"quillet::audio"};

constexpr auto kPoll = 5ms;
// A wait for sound ends by then, so that the stop flag is seen.
constexpr auto kLongestWait = 100ms;
constexpr auto kReopenPause = 200ms;
constexpr auto kRetryStep = 100ms;
constexpr int kRetrySteps = 20;
constexpr auto kIdleAfter = 60ms;
constexpr auto kDeviceCheck = 1s;
constexpr auto kFrame = 20ms;
constexpr std::uint32_t kWarnEvery = 30;

// The time `samples` interleaved stereo samples last at 48 kHz.
base::Duration span_of(std::size_t samples) {
  // Two samples make one stereo frame: 1920 samples are 960 frames, and 960 * 1'000'000'000 /
  // 48000 gives 20'000'000 ns, or 20 ms.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples / 2) * 1'000'000'000 / kRate);
}

// `t - d`, or nothing when that would fall before the clock's zero.
std::optional<base::TimePoint> before(base::TimePoint t, base::Duration d) {
  if (t.time_since_epoch() < d) return std::nullopt;
  return t - d;
}

}  // namespace

// lookahead_ is read from the member, since the parameter has been moved from by then; encoder_
// must therefore be declared before lookahead_ in the class.
CaptureLoop::CaptureLoop(std::shared_ptr<SharedAudio> shared, LoopbackSource& source, base::Clock& clock,
                         std::unique_ptr<FrameEncoder> encoder)
    : shared_(std::move(shared)),
      source_(source),
      clock_(clock),
      encoder_(std::move(encoder)),
      lookahead_(encoder_->lookahead()),
      last_data_(clock.now()),
      last_device_check_(clock.now()) {
  // A second of sound between passes needs no allocation.
  staging_.reserve(2 * kRate);
  accumulator_.reserve(2 * kRate + kFrameSamples);
}

// Sound drained before an interruption or a device change is still cut and sent. The flush then
// ends it before the stream and its converter go, as the next stream may have another format.
CaptureLoop::Next CaptureLoop::pass() {
  if (!stream_ && !open()) return Next::retry;
  const bool reopen = drain();
  if (!staging_.empty()) {
    cut_and_send();
  } else {
    idle_rule();
  }
  if (!reopen) return Next::poll;
  flush();
  stream_.reset();
  converter_.reset();
  return Next::reopen;
}

bool CaptureLoop::open() {
  auto opened = source_.open();
  if (!opened) {
    shared_->publish_capture_status(base::error_chain_text(opened.error()));
    ++failures_;
    // Warns on failure 1, 30, 60 and so on, while the status is published on each failure. A
    // successful open starts the count again.
    if (failures_ == 1 || failures_ % kWarnEvery == 0) {
      QLOG_WARN(kCaptureLog, "can't open audio capture (no audio output device?): {:#}", opened.error());
    }
    return false;
  }
  stream_ = std::move(*opened);
  const StreamFormat f = stream_->format();
  converter_.emplace(f);
  QLOG_INFO_F(kCaptureLog,
              (base::log::Fields{base::log::field("rate", f.rate), base::log::field("channels", f.channels),
                                 base::log::field("kind", sample_format_name(f.sample))}),
              "audio capture opened");
  shared_->publish_capture_status(std::nullopt);
  failures_ = 0;
  last_device_check_ = clock_.now();
  return true;
}

// True asks for a reopen. staging_ may hold sound even then, from the fragments read before the
// error.
bool CaptureLoop::drain() {
  staging_.clear();
  drain_instant_.reset();
  for (;;) {
    auto next = stream_->next();
    if (!next) {
      QLOG_INFO(kCaptureLog, "audio capture interrupted, reopening: {:#}", next.error());
      return true;
    }
    if (!*next) break;
    const Fragment& f = **next;
    // drain_instant_ belongs to the first staged sample, but the first fragment with a time may
    // come later. If 960 samples are already staged, its time is moved back by their 10 ms.
    if (!drain_instant_ && f.instant) drain_instant_ = before(*f.instant, span_of(staging_.size()));
    converter_->append(f.data, f.frames, f.silent, staging_);
  }
  const auto now = clock_.now();
  if (now - last_device_check_ <= kDeviceCheck) return false;
  last_device_check_ = now;
  auto id = stream_->default_device_id();
  // Just a known id equal to the stream's own keeps the stream; having no id leads to a reopen as
  // well.
  if (id && *id == stream_->device_id()) return false;
  QLOG_INFO(kCaptureLog, "default audio output device changed, switching capture device");
  return true;
}

bool CaptureLoop::wait_for_sound() {
  if (!stream_) return false;
  const StreamFormat f = stream_->format();
  // What completes the frame, in the stream's frames at its own rate.
  const std::size_t missing = (kFrameSamples - std::min(accumulator_.size(), kFrameSamples - 2)) / 2;
  // Rounded up, or the wait could end just short of the frame: 100 missing frames at 44100 Hz are
  // 91.875, so it asks for 92.
  const std::size_t frames = (missing * f.rate + kRate - 1) / kRate;
  base::Duration limit = kLongestWait;
  if (!idle_) {
    // Just past the idle rule's 60 ms, so that the pass after it flushes.
    const auto idle_at = last_data_ + kIdleAfter + 1ms;
    // The time left is negative once the idle moment has passed; the clamp makes that no wait at
    // all.
    limit = std::clamp<base::Duration>(idle_at - clock_.now(), base::Duration::zero(), kLongestWait);
  }
  return stream_->wait_for_frames(std::max<std::size_t>(frames, 1), limit);
}

void CaptureLoop::cut_and_send() {
  const auto now = clock_.now();
  last_data_ = now;
  idle_ = false;
  // A device time marks the first new sample, so the start of the kept remainder lies earlier by
  // its length. Without one, an existing base_ runs on, and a missing one is reckoned back from
  // now as if the last sample had just arrived.
  if (drain_instant_) {
    base_ = before(*drain_instant_, span_of(accumulator_.size())).value_or(*drain_instant_);
  } else if (!base_) {
    base_ = before(now, span_of(accumulator_.size() + staging_.size())).value_or(now);
  }
  accumulator_.insert(accumulator_.end(), staging_.begin(), staging_.end());
  std::size_t offset = 0;
  while (accumulator_.size() - offset >= kFrameSamples) {
    const std::span<const float> frame(accumulator_.data() + offset, kFrameSamples);
    auto sent = encode_audio_frame(frame, *base_ + span_of(offset));
    // Advanced before the result is checked, so a frame that fails to encode is dropped rather
    // than tried again.
    offset += kFrameSamples;
    if (!sent) {
      QLOG_WARN(kCaptureLog, "Opus encoding failed: {:#}", sent.error());
      break;
    }
  }
  // The sent samples leave the front, and base_ moves on by the same span to stay with the first
  // sample kept.
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(offset));
  *base_ += span_of(offset);
}

// Flushes once per quiet spell: idle_ stays set until cut_and_send sees sound again.
void CaptureLoop::idle_rule() {
  if (idle_ || clock_.now() - last_data_ <= kIdleAfter) return;
  flush();
  idle_ = true;
}

// Ends the current run of sound: the remainder goes out padded with zeros, then a frame of zeros
// follows if the gate is still active. base_ is cleared, so later sound gets a fresh time.
void CaptureLoop::flush() {
  auto instant = base_.value_or(clock_.now());
  base_.reset();
  if (!accumulator_.empty()) {
    frame_.fill(0.0F);
    std::copy(accumulator_.begin(), accumulator_.end(), frame_.begin());
    accumulator_.clear();
    if (auto sent = encode_audio_frame(frame_, instant); !sent) {
      QLOG_WARN(kCaptureLog, "Opus encoding failed: {:#}", sent.error());
      gate_.reset();
      return;
    }
    // The closing frame starts where the padded one ends.
    instant += kFrame;
  }
  if (gate_.active()) {
    frame_.fill(0.0F);
    if (auto sent = encode_audio_frame(frame_, instant); !sent) {
      QLOG_WARN(kCaptureLog, "Opus encoding failed: {:#}", sent.error());
    }
  }
  gate_.reset();
}

base::Result<void> CaptureLoop::encode_audio_frame(std::span<const float> frame, base::TimePoint instant) {
  // A frame held back by the gate counts as success, so callers can't tell it from a sent one.
  const auto decision = gate_.admit(is_silent(frame));
  if (!decision.send) return {};
  const std::size_t n = QUILLET_TRY(encoder_->encode(frame, packet_));
  // The encoder's output lags its input by the lookahead, so the packet's sound begins that much
  // before the frame's.
  const auto packet_instant = before(instant, lookahead_).value_or(instant);
  shared_->send_audio_packet(sequence_, ByteView(packet_.data(), n), decision.start, packet_instant);
  return {};
}

void run_audio_capture(std::shared_ptr<SharedAudio> shared, CaptureDeps deps) {
  // Marks the capture finished on each way out, including the early return without an encoder.
  // Being declared before the loop, it is destroyed after it.
  struct Finish {
    SharedAudio& shared;
    ~Finish() { shared.mark_finished(); }
  } finish{*shared};
  (void)base::raise_thread_priority();
  auto encoder = deps.encoders();
  if (!encoder) {
    QLOG_WARN(kCaptureLog, "can't create the Opus encoder: {:#}", encoder.error());
    shared->publish_capture_status("can't create the Opus encoder: " + base::error_chain_text(encoder.error()));
    return;
  }
  base::Clock& clock = *deps.clock;
  // One condition for every pause: each of its own would allocate, and the
  // loop pauses four times a frame.
  std::mutex pause_mutex;
  base::ClockCondition never_notified(clock);
  const auto pause = [&](base::Duration d) {
    std::unique_lock lock(pause_mutex);
    const auto deadline = clock.now() + d;
    // Nobody notifies this condition, so a wake without a timeout is spurious and the wait goes on
    // to the same deadline.
    while (never_notified.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
  };
  QLOG_INFO(kCaptureLog, "audio capture started");
  {
    CaptureLoop loop(shared, *deps.source, clock, std::move(*encoder));
    while (!shared->stopped()) {
      switch (loop.pass()) {
        case CaptureLoop::Next::poll:
          if (!loop.wait_for_sound()) pause(kPoll);
          break;
        case CaptureLoop::Next::reopen: pause(kReopenPause); break;
        case CaptureLoop::Next::retry:
          // 20 steps of 100 ms make a pause of 2 s, split so that a stop request is noticed within
          // about one step.
          for (int i = 0; i < kRetrySteps && !shared->stopped(); ++i) pause(kRetryStep);
          break;
      }
    }
    QLOG_INFO(kCaptureLog, "audio capture stopped");
  }
}

}  // namespace quillet::audio
