#include "quillet/app/host/capture/capture_thread.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillet/app/host/capture/frame_pool.hpp"
#include "quillet/app/host/capture/hdr_converter.hpp"
#include "quillet/app/host/capture/pointer.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/base/thread_priority.hpp"

namespace quillet::capture {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

const log::Target kLog{"quillet::capture"};

constexpr auto kOpenRetry = 250ms;
constexpr auto kReopenDelay = 50ms;
// Bounds how long a round waits for a picture, so that a stop or a change of
// the subscribers' wishes is noticed within about this much.
constexpr auto kAcquireTimeout = 100ms;
// From this many failed openings in a row on, subscribers see why.
constexpr std::uint32_t kFailuresBeforeError = 4;
// Every this many failed openings are logged again.
constexpr std::uint32_t kFailuresPerLog = 20;

// Instants in the debug lines: the monotonic clock in µs, the same in every
// process of the machine, so that a frame's way can be followed across them.
std::int64_t micros(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class CaptureThread {
 public:
  CaptureThread(std::shared_ptr<SharedCapture> capture, DisplayBackend& backend, base::Clock& clock)
      : capture_(std::move(capture)), backend_(backend), clock_(clock), screen_(capture_->key().screen) {}

  void run() {
    const CaptureKey& key = capture_->key();
    QLOG_INFO_F(kLog,
                (log::Fields{log::field("screen", key.screen), log::field("max_short", key.max_short),
                             log::field("system_cursor", key.system_cursor)}),
                "capture started");
    (void)base::raise_thread_priority();  // the capture works without it
    while (!capture_->stopped()) {
      if (!duplication_ && !open()) continue;
      if (auto r = round(); !r) interrupt(r.error());
    }
    QLOG_INFO_F(kLog, (log::Fields{log::field("screen", screen_)}), "capture stopped");
    close();
  }

 private:
  // Opens the display; after a failure, waits before the next try.
  bool open() {
    auto opened = backend_.open(screen_);
    if (opened) {
      duplication_ = std::move(*opened);
      pointer_ = {};
      hdr_ = HdrConverter();
      failures_ = 0;
      return true;
    }
    ++failures_;
    if (failures_ == 1 || failures_ % kFailuresPerLog == 0) {
      QLOG_WARN_F(kLog, (log::Fields{log::field("screen", screen_)}), "can't open capture: {:#}", opened.error());
    }
    if (failures_ >= kFailuresBeforeError) capture_->set_error(base::error_chain_text(opened.error()));
    clock_.sleep_thread_for(kOpenRetry);
    return false;
  }

  Result<void> round() {
    const base::Duration interval = std::chrono::duration_cast<base::Duration>(1s) / capture_->wanted_rate();
    if (due_) {
      // A frame may come up to a quarter interval early.
      const base::TimePoint wake_at = *due_ - interval / 4;
      if (wake_at > clock_.now()) clock_.sleep_thread_until(wake_at);
    }

    Publication publication;
    const bool cursor_frames = capture_->wants_cursor_frames();
    if (!cursor_frames) {
      capture_->drop_cursor_frame();
      cursor_frame_current_ = false;
    } else if (!cursor_frame_current_ && last_frame_) {
      // A subscriber has just asked for the cursor: draw it on what it has
      // before waiting for a new picture.
      publication.cursor_frame = QUILLET_TRY(compose_cursor_frame(pointer_, last_frame_, clock_.now(), pool_));
      cursor_frame_current_ = true;
      publish(publication, interval);
      return {};
    }

    const base::TimePoint round_at = clock_.now();
    auto acquired = QUILLET_TRY(duplication_->acquire_next_frame(kAcquireTimeout));
    CursorRound cursor;  // after a timeout nothing is known
    if (acquired) {
      cursor = update_pointer(pointer_, *acquired, *duplication_);
      // A new shape is a new cursor, even where the pointer stays.
      if (cursor.new_shape) cursor_frame_current_ = false;
      if (const auto& image = acquired->image) {
        const ImageView picture = QUILLET_TRY(hdr_.convert(image->image, image->format));
        auto frame = make_memory_frame(pool_, picture, duplication_->output().rotation, clock_.now());
        set_capture_instant(*frame, image->present_ms, clock_.now());
        pool_.keep(frame);
        last_frame_ = frame;
        publication.frame = last_frame_;
        QLOG_DEBUG_F(kLog,
                     (log::Fields{log::field("screen", screen_), log::field("captured_us", micros(frame->captured_at())),
                                  log::field("round_us", micros(round_at)),
                                  log::field("copy_us", micros(image->copy_started.value_or(round_at))),
                                  log::field("taken_us", micros(clock_.now()))}),
                     "picture taken");
      }
    }
    if (cursor_frames && last_frame_) {
      if (publication.frame) {
        publication.cursor_frame =
            QUILLET_TRY(compose_cursor_frame(pointer_, last_frame_, last_frame_->captured_at(), pool_));
        cursor_frame_current_ = true;
      } else if (cursor.moved || !cursor_frame_current_) {
        publication.cursor_frame = QUILLET_TRY(compose_cursor_frame(pointer_, last_frame_, clock_.now(), pool_));
        cursor_frame_current_ = true;
      }
    }
    publication.cursor_visibility = cursor.visibility;
    publication.cursor_here = cursor.here;
    publication.cursor_image = std::move(cursor.image);
    publish(publication, interval);
    return {};
  }

  void publish(const Publication& publication, base::Duration interval) {
    if (!capture_->publish(publication)) return;
    const FrameRef& shown = publication.frame ? publication.frame : publication.cursor_frame;
    if (!shown) return;
    // One interval per frame keeps the average rate; the 1/64 tolerance lets
    // a frame that came a little early not push the next one later.
    const base::TimePoint t = shown->captured_at();
    due_ = (due_ ? std::max(t, *due_ - interval / 64) : t) + interval;
  }

  void interrupt(const base::Error& e) {
    QLOG_INFO_F(kLog, (log::Fields{log::field("screen", screen_)}), "capture interrupted, reopening: {:#}", e);
    close();
    clock_.sleep_thread_for(kReopenDelay);
  }

  // Drops the opening and everything made from it; frames that subscribers
  // hold live on until they let go.
  void close() {
    duplication_.reset();
    pointer_ = {};
    pool_.clear();
    last_frame_.reset();
    cursor_frame_current_ = false;
  }

  std::shared_ptr<SharedCapture> capture_;
  DisplayBackend& backend_;
  base::Clock& clock_;
  const std::uint8_t screen_;

  std::unique_ptr<Duplication> duplication_;
  FramePool pool_;
  PointerState pointer_;  // of this opening
  HdrConverter hdr_;      // of this opening
  FrameRef last_frame_;               // the newest frame of this opening
  bool cursor_frame_current_ = false;  // the cursor frame was drawn from last_frame_
  std::optional<base::TimePoint> due_;
  std::uint32_t failures_ = 0;  // consecutive failed openings
};

}  // namespace

void run_capture_thread(std::shared_ptr<SharedCapture> capture, DisplayBackend& backend, base::Clock& clock) {
  base::set_thread_name(fmt::format("quillet-capture-{}", capture->key().screen));
  CaptureThread(std::move(capture), backend, clock).run();
}

}  // namespace quillet::capture
