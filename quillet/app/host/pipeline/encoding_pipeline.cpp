#include "quillet/app/host/pipeline/encoding_pipeline.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/app/host/pipeline/downscale.hpp"
#include "quillet/app/host/pipeline/video_packet.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/base/thread_priority.hpp"
#include "quillet/link/host/ltr_tracker.hpp"

namespace quillet::pipeline {
namespace {

namespace log = base::log;
using link::flow::ReferencePlan;
using proto::HostMsg;

const log::Target kLog{"quillet::pipeline"};

std::string settings_text(const proto::QualitySettings& s) {
  return fmt::format(
      "QualitySettings {{ fps: {}, bitrate_kbps: {}, max_short: {}, adaptive: {}, codec: {}, draw_cursor: {} }}",
      s.fps, s.bitrate_kbps, s.max_short, s.adaptive, encoder::codec_debug_name(s.codec), s.draw_cursor);
}

base::Duration frame_interval(std::uint8_t fps) {
  return base::Duration(std::chrono::seconds(1)) / std::max<int>(fps, 1);
}

std::int64_t millis_of(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Instants in the debug lines: the monotonic clock in µs, the same in every
// process of the machine, so that a frame's way can be followed across them.
std::int64_t micros(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The notice is built in place: moved into the message's optional, g++ 12
// at -O3 takes its string for uninitialised.
template <class Kind, class... Args>
HostMsg notice(Args&&... args) {
  HostMsg msg{HostMsg::Notice{}};
  auto& n = std::get<HostMsg::Notice>(msg.value).notice.emplace();
  n.value.emplace<Kind>(std::forward<Args>(args)...);
  return msg;
}

void log_escaped(std::uint8_t stream, std::string_view what) {
  QLOG_ERROR_F(kLog, (log::Fields{log::field("stream", stream)}), "the encoding pipeline failed, its stream ends: {}",
               what);
}

// A picture taken for encoding.
struct Taken {
  capture::FrameRef frame;
  bool fresh = false;  // a new picture, not a repeat of the last one
  base::TimePoint at;  // the instant of taking
  base::TimePoint capture_time;
  base::TimePoint woke;  // when the wait for the capture ended
};

class Pipeline {
 public:
  explicit Pipeline(PipelineStart& start)
      : start_(start),
        shared_(*start.shared),
        clock_(*start.env.clock),
        rate_(*shared_.rate),
        queue_(*start.queue),
        captures_(*start.env.captures) {}

  void run() {
    (void)base::raise_thread_priority();
    generation_ = shared_.generation.load();
    settings_ = shared_.wanted();
    auto subscription = captures_.subscribe(start_.screen, settings_.fps, settings_.draw_cursor);
    if (!subscription) {
      QLOG_WARN_F(kLog, (log::Fields{log::field("stream", start_.stream), log::field("screen", start_.screen)}),
                  "can't start the capture, the stream shows nothing: {}", subscription.error().chain_text());
      return;
    }
    subscription_ = std::move(*subscription);
    interval_ = frame_interval(settings_.fps);
    rate_.configure(settings_.bitrate_kbps, settings_.adaptive);
    QLOG_INFO_F(kLog,
                (log::Fields{log::field("stream", start_.stream), log::field("screen", start_.screen),
                             log::field("settings", settings_text(settings_))}),
                "encoding pipeline started");

    loop();

    QLOG_INFO_F(kLog, (log::Fields{log::field("stream", start_.stream), log::field("screen", start_.screen)}),
                "encoding pipeline stopped");
    last_frame_.reset();
    close_encoder_with_deadline(encoder_, clock_);
    captures_.unsubscribe(subscription_);
  }

 private:
  // Whatever escapes a round (an allocation that failed, a library that
  // threw) ends this stream alone, the way out of the loop that stop takes:
  // the capture left, the encoder closed, the handles released.
  void loop() {
    try {
      while (!shared_.stop.load() && round()) {
      }
    } catch (const std::exception& e) {
      log_escaped(start_.stream, e.what());
    } catch (...) {
      log_escaped(start_.stream, "an exception of unknown type");
    }
  }

  // One pass of the loop; false ends the pipeline.
  bool round() {
    if (shared_.generation.load() != generation_ && !apply_settings()) return false;

    const capture::CaptureState state = wait_for_capture();
    if (state.cursor_generation > cursor_.handled_generation || cursor_.retry) {
      if (!cursor_step(cursor_, *shared_.group, start_.stream, *subscription_.capture, queue_)) return false;
    }

    if (has_new_picture(state)) {
      if (reported_failure_) {
        if (!send(notice<proto::Notice::CaptureRecovered>())) return false;
        reported_failure_.reset();
      }
    } else {
      if (state.error && state.error != reported_failure_) {
        if (!send(notice<proto::Notice::CaptureFailed>(*state.error))) return false;
        reported_failure_ = state.error;
      }
      if (!repeat_due()) return true;
    }

    const base::TimePoint woke = clock_.now();
    pace();
    const std::uint64_t estimate = std::uint64_t{rate_.current()} * 125 / std::max<int>(settings_.fps, 1);
    if (!rate_.wait_for_room(estimate, shared_.stop)) return false;

    Taken taken = take_picture();
    if (!taken.frame) return true;
    taken.woke = woke;

    bool force_keyframe = shared_.keyframe_wanted.exchange(false);
    if (!encoder_ || !encoder_fits(*encoder_, *taken.frame, settings_)) {
      close_encoder_with_deadline(encoder_, clock_);
      switch (make_encoder(*taken.frame)) {
        case Made::Yes: force_keyframe = true; break;
        case Made::No: return true;  // the picture is dropped; the next round tries again
        case Made::End: return false;
      }
    }
    const bool go_on = encode_and_hand_over(taken, force_keyframe);
    last_frame_ = taken.frame;
    return go_on;
  }

  // The session changed the settings: take them over.
  bool apply_settings() {
    const std::uint64_t generation = shared_.generation.load();
    const proto::QualitySettings wanted = shared_.wanted();
    if (wanted.draw_cursor != settings_.draw_cursor) {
      QLOG_INFO_F(kLog, (log::Fields{log::field("max_short", wanted.max_short), log::field("draw", wanted.draw_cursor)}),
                  "switching the capture");
      // Joining before leaving keeps the capture running in between.
      auto fresh = captures_.subscribe(start_.screen, wanted.fps, wanted.draw_cursor);
      if (!fresh) {
        QLOG_WARN(kLog, "can't switch the capture: {}", fresh.error().chain_text());
        return false;
      }
      captures_.unsubscribe(subscription_);
      subscription_ = std::move(*fresh);
      last_frame_.reset();
      last_frame_generation_ = 0;
      cursor_ = {};
      repeat_countdown_ = 0;
    }
    settings_ = wanted;
    subscription_.capture->set_fps(subscription_.id, settings_.fps);
    interval_ = frame_interval(settings_.fps);
    rate_.configure(settings_.bitrate_kbps, settings_.adaptive);
    if (encoder_) {
      encoder_->encoder->set_bitrate(rate_.current());
      // An encoder that must be rebuilt starts with a keyframe of the last
      // picture rather than waiting for the screen to change.
      if (last_frame_ && !encoder_fits(*encoder_, *last_frame_, settings_)) shared_.keyframe_wanted.store(true);
    }
    QLOG_INFO_F(kLog, (log::Fields{log::field("settings", settings_text(settings_))}), "quality settings updated");
    generation_ = generation;
    return true;
  }

  bool has_new_picture(const capture::CaptureState& state) const {
    if (settings_.draw_cursor) return state.cursor_frame && state.cursor_frame_generation > last_frame_generation_;
    return state.frame && state.frame_generation > last_frame_generation_;
  }

  // Waits until the capture has a new picture or pointer, or 40 ms (less
  // when a repeat falls due sooner) have passed; returns what it shows.
  capture::CaptureState wait_for_capture() const {
    const capture::SharedCapture& capture = *subscription_.capture;
    const base::TimePoint now = clock_.now();
    base::Duration timeout = kCaptureWait;
    if (repeat_countdown_ != 0) {
      timeout = std::clamp<base::Duration>(repeat_deadline_ - now, std::chrono::milliseconds(1), kCaptureWait);
    }
    const base::TimePoint deadline = now + timeout;
    for (;;) {
      const std::uint32_t seen = capture.wake();
      capture::CaptureState state = capture.state();
      if (has_new_picture(state) || state.cursor_generation > cursor_.handled_generation) return state;
      if (!capture.wait_for_publication(seen, deadline)) return state;
    }
  }

  // Whether the last picture is coded again: for a keyframe, a recovery, or
  // because a still picture is repeated a few times so that the last coded
  // frame catches up with it.
  bool repeat_due() const {
    if (!last_frame_) return false;
    if (shared_.keyframe_wanted.load() || rate_.is_recovering()) return true;
    return repeat_countdown_ != 0 && clock_.now() >= repeat_deadline_;
  }

  // Holds a picture back that comes more than a quarter frame early.
  void pace() {
    if (!next_frame_) return;
    const base::TimePoint early = *next_frame_ - interval_ / 4;
    if (early > clock_.now()) clock_.sleep_thread_until(early);
  }

  Taken take_picture() {
    const base::TimePoint now = clock_.now();
    const capture::CaptureState state = subscription_.capture->state();
    Taken taken{.at = now};
    if (has_new_picture(state)) {
      taken.frame = settings_.draw_cursor ? state.cursor_frame : state.frame;
      last_frame_generation_ = settings_.draw_cursor ? state.cursor_frame_generation : state.frame_generation;
      taken.fresh = true;
      taken.capture_time = taken.frame->captured_at();
    } else {
      taken.frame = last_frame_;
      taken.capture_time = now;
    }
    if (!taken.frame) return taken;
    base::TimePoint frame_time = taken.capture_time;
    if (next_frame_) frame_time = std::max(frame_time, *next_frame_ - interval_ / 64);
    next_frame_ = frame_time + interval_;
    return taken;
  }

  enum class Made { Yes, No, End };

  Made make_encoder(const capture::CapturedFrame& frame) {
    auto made = create_encoder(start_.env.makers, frame, settings_, rate_.current(), failures_, clock_);
    if (!made) {
      QLOG_WARN(kLog, "can't create the encoder: {}", made.error().chain_text());
      shared_.keyframe_wanted.store(true);
      clock_.sleep_thread_for(kCreateRetry);
      return Made::No;
    }
    proto::EncoderInfo info = made->encoder->info();
    info.stream = start_.stream;
    if (!send(HostMsg{HostMsg::Encoder{std::move(info)}})) return Made::End;
    encoder_ = std::move(*made);
    return Made::Yes;
  }

  // Codes the picture and hands the packet over; false ends the pipeline.
  bool encode_and_hand_over(const Taken& taken, bool force_keyframe) {
    encoder::VideoEncoder& enc = *encoder_->encoder;
    enc.set_bitrate(rate_.current());
    const ReferencePlan plan = rate_.plan_references(enc.ltr_slots());
    force_keyframe = force_keyframe || plan.keyframe;
    if (!force_keyframe && (plan.mark || plan.use)) enc.set_reference_control(encoder::ReferenceControl::from_plan(plan));

    if (taken.fresh || force_keyframe) {
      repeat_deadline_ = taken.at + kRepeatDelay;
      repeat_countdown_ = kRepeats;
    } else if (repeat_countdown_ > 0) {
      --repeat_countdown_;
    }

    // Made ready (read back, resized, converted on the band workers), then coded.
    base::TimePoint converted{};
    auto coded = [&]() -> encoder::EncodeResult {
      const Prepared prepared = QUILLET_TRY(prepare_frame(*encoder_, *taken.frame));
      converted = clock_.now();
      return encode_prepared(*encoder_, prepared, force_keyframe);
    }();
    const base::TimePoint encoded = clock_.now();
    if (!coded) {
      const bool gpu = encoder_->gpu;
      QLOG_WARN_F(kLog, (log::Fields{log::field("gpu", gpu)}), "encoding failed, recreating the encoder: {}",
                  coded.error().chain_text());
      if (gpu) {
        ++failures_.gpu;
      } else if (encoder_->from_transforms) {
        // Counted for every transform-made encoder, not just hardware ones, so
        // that a failing software transform also gives way to OpenH264.
        ++failures_.hardware;
      }
      close_encoder_with_deadline(encoder_, clock_);
      shared_.keyframe_wanted.store(true);
      return true;
    }
    if (!*coded) {
      if (force_keyframe) shared_.keyframe_wanted.store(true);
      return true;
    }
    encoder::EncodedFrame& frame = **coded;

    // Header and data must fit the Video lane's budget once sealed. A frame
    // that isn't a keyframe carries the reference extension when an earlier
    // frame was registered.
    const bool has_previous =
        rate_.with_state([](link::flow::RateState& s, base::TimePoint) { return s.last_registered.has_value(); });
    if (frame.data.size() + video_header_size(frame.keyframe, has_previous) > kVideoPacketLimit) {
      (void)send(notice<proto::Notice::CaptureFailed>("encoded frame exceeds the video budget"));
      return true;
    }

    const std::uint64_t size = frame.data.size() + kSealBytes;
    if (!rate_.wait_for_room(size, shared_.stop)) return false;
    const ReferencePlan applied = force_keyframe ? ReferencePlan::make_keyframe() : plan;
    const auto reference = link::host::LtrTracker::record_frame(rate_, size, frame.keyframe, applied, frame.ltr);
    if (frame.keyframe) shared_.last_keyframe.store(reference.seq);
    if (!taken.fresh && !frame.keyframe && frame.data.size() < kSmallRepeat) repeat_countdown_ = 0;

    const proto::EncoderInfo& info = enc.info();
    Bytes packet = video_packet({.keyframe = frame.keyframe,
                                 .codec = info.codec,
                                 .seq = reference.seq,
                                 .width = static_cast<std::uint16_t>(info.width),
                                 .height = static_cast<std::uint16_t>(info.height),
                                 .stream = start_.stream,
                                 .capture_us = capture_micros(taken.capture_time),
                                 .reference = reference.reference},
                                frame.data);
    hand_over(packet, reference.seq);
    QLOG_DEBUG_F(kLog,
                 (log::Fields{log::field("stream", start_.stream), log::field("seq", reference.seq),
                              log::field("fresh", taken.fresh), log::field("captured_us", micros(taken.capture_time)),
                              log::field("woke_us", micros(taken.woke)), log::field("taken_us", micros(taken.at)),
                              log::field("converted_us", micros(converted)), log::field("encoded_us", micros(encoded)),
                              log::field("handed_us", micros(clock_.now()))}),
                 "frame handed over");
    return true;
  }

  // Offers the packet to the frame channel until it takes it; a packet that
  // can't go is taken off the stream's frames in flight.
  void hand_over(Bytes& packet, link::flow::Seq seq) {
    for (;;) {
      switch (start_.video.offer(packet)) {
        case base::TrySend::sent: return;
        case base::TrySend::closed: rate_.forget_frame(seq); return;
        case base::TrySend::full: break;
      }
      if (shared_.stop.load()) {
        rate_.forget_frame(seq);
        return;
      }
      clock_.sleep_thread_for(kHandOverRetry);
    }
  }

  std::uint64_t capture_micros(base::TimePoint t) const {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t - start_.env.epoch).count();
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
  }

  bool send(const HostMsg& msg) { return send_host_msg_blocking(queue_, shared_, msg, clock_); }

  PipelineStart& start_;
  PipelineShared& shared_;
  base::Clock& clock_;
  link::flow::RateControl& rate_;
  link::queue::SendQueue& queue_;
  CaptureSource& captures_;

  proto::QualitySettings settings_;
  std::uint64_t generation_ = 0;
  capture::Subscription subscription_;
  capture::FrameRef last_frame_;  // kept for repeats
  std::uint64_t last_frame_generation_ = 0;
  PipelineCursor cursor_;
  base::Duration interval_{};
  std::optional<base::TimePoint> next_frame_;
  base::TimePoint repeat_deadline_{};
  std::uint32_t repeat_countdown_ = 0;
  EncoderFailures failures_;
  std::optional<std::string> reported_failure_;
  std::optional<EncoderState> encoder_;
};

}  // namespace

void PipelineShared::set_wanted(const proto::QualitySettings& settings) {
  {
    std::lock_guard lock(wanted_mutex_);
    wanted_ = settings;
  }
  generation.fetch_add(1);
}

proto::QualitySettings PipelineShared::wanted() const {
  std::lock_guard lock(wanted_mutex_);
  return wanted_;
}

void PipelineShared::request_stop() {
  stop.store(true);
  rate->wake();
}

base::Result<capture::Subscription> RegistryCaptures::subscribe(std::uint8_t screen, std::uint8_t fps,
                                                                bool draw_cursor) {
  return registry_ ? registry_->subscribe(screen, fps, draw_cursor) : capture::subscribe(screen, fps, draw_cursor);
}

void RegistryCaptures::unsubscribe(const capture::Subscription& subscription) {
  if (registry_) {
    registry_->unsubscribe(subscription);
  } else {
    capture::unsubscribe(subscription);
  }
}

void pipeline_thread_entry(PipelineStart start) {
  // Nothing may leave the thread's function: the process would end.
  try {
    base::set_thread_name(fmt::format("quillet-encoder-{}", start.stream));
    run_encoding_pipeline(start);
  } catch (const std::exception& e) {
    log_escaped(start.stream, e.what());
  } catch (...) {
    log_escaped(start.stream, "an exception of unknown type");
  }
}

void run_encoding_pipeline(PipelineStart& start) { Pipeline(start).run(); }

bool send_host_msg_blocking(link::queue::SendQueue& queue, const PipelineShared& shared, const proto::HostMsg& msg,
                            base::Clock& clock) {
  const proto::HostFrame frame = proto::encode_frame(msg);
  for (;;) {
    auto queued = queue.push(frame);
    if (queued) return true;
    if (queued.error() != link::queue::SendError::Full || shared.stop.load()) return false;
    clock.sleep_thread_for(kHandOverRetry);
  }
}

void close_encoder_with_deadline(std::optional<EncoderState>& state, base::Clock& clock) {
  if (!state) return;
  const base::TimePoint started = clock.now();
  state.reset();
  const base::Duration took = clock.now() - started;
  if (took > kSlowEncoderClose) {
    QLOG_WARN_F(kLog, (log::Fields{log::field("took_ms", millis_of(took))}), "closing the encoder took long");
  }
}

}  // namespace quillet::pipeline
