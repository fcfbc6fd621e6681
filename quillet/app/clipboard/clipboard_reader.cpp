/*
 * Runs blocking clipboard reads on pool threads and lets pollers pick up the outcome later. Under
 * its mutex, result_for first collects the awaited read, then tries the cache, and starts a new
 * read only if none is awaited and fewer than kMaxRunningReads are running. The worker works on
 * its own copy of the deps, its slot and the shared running count, so it never takes the reader's
 * mutex. Successful reads are cached, a null content included; failed ones aren't, so the next
 * look can read again.
 */
#include "quillet/app/clipboard/clipboard_reader.hpp"

#include <chrono>

#include "quillet/app/clipboard/clipboard_hash.hpp"
#include "quillet/app/clipboard/tray_access.hpp"
#include "quillet/base/log.hpp"

namespace quillet::clipboard {
namespace {

const base::log::Target kLog{"quillet_app::clipboard"};

constexpr base::Duration kAttemptPause = std::chrono::milliseconds(40);
constexpr int kAttempts = 3;
constexpr std::uint32_t kFailuresWarned = 10;

std::string seconds_text(base::Duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

base::log::Fields seq_field(std::uint32_t seq) { return base::log::Fields{base::log::field("seq", seq)}; }

// The copied files: the tray's when there is one to ask, else our own.
base::Result<std::optional<ClipboardContent::Files>> read_copied(const ClipboardDeps& deps) {
  if (deps.tray_channel) {
    if (auto tray = deps.tray_channel()) return read_copied_through_tray(*tray);
  }
  return deps.facility->read_copied_paths();
}

// One attempt: copied files first, then text.
ReadResult read_once(const ClipboardDeps& deps) {
  ClipboardFacility& facility = *deps.facility;
  auto paths = read_copied(deps);
  if (!paths) return std::unexpected(std::move(paths).error());
  if (*paths && !(*paths)->empty()) return std::make_shared<const ClipboardContent>(ClipboardContent{std::move(**paths)});
  auto text = facility.read_text();
  if (!text) {
    // Null is a successful result here: it ends the attempts and gets cached, whereas an error is
    // retried.
    if (text.error().has<ContentNotAvailable>()) return nullptr;
    return std::unexpected(std::move(text).error());
  }
  if (text->empty() || text->size() > kClipboardTextLimit) return nullptr;
  return std::make_shared<const ClipboardContent>(ClipboardContent{std::move(*text)});
}

ReadResult read_snapshot(const ClipboardDeps& deps) {
  // The peer's own files, placed by us, are never offered back. An owner
  // that doesn't answer this won't answer the rest either.
  auto marked = deps.facility->has_private_target();
  if (!marked) return std::unexpected(std::move(marked).error());
  if (*marked) return nullptr;
  ReadResult result = nullptr;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    result = read_once(deps);
    if (result) break;
    // No pause follows the last attempt, so three failures sleep twice, 80 ms in all.
    if (attempt < kAttempts) deps.clock->sleep_thread_for(kAttemptPause);
  }
  return result;
}

}  // namespace

std::uint64_t ClipboardContent::hash() const {
  if (const auto* t = text()) return hash_clipboard_text(*t);
  return hash_copied_paths(*files());
}

void ReplySlot::put(ReadResult result) {
  std::lock_guard lock(mutex_);
  if (!abandoned_ && !outcome_) outcome_.emplace(std::move(result));
}

void ReplySlot::fail() {
  std::lock_guard lock(mutex_);
  if (!abandoned_ && !outcome_) outcome_.emplace(Failed{});
}

std::optional<std::variant<ReadResult, ReplySlot::Failed>> ReplySlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcome_, std::nullopt);
}

// Also drops an outcome that arrived between the reader's last take and this call.
void ReplySlot::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  outcome_.reset();
}

void read_clipboard_snapshot(const ClipboardDeps& deps, std::shared_ptr<ReplySlot> slot,
                             std::shared_ptr<std::atomic<int>> running) {
  const base::TimePoint start = deps.clock->now();
  std::optional<ReadResult> result;
  try {
    result.emplace(read_snapshot(deps));
  } catch (...) {
    // The pool's thread goes on; the watcher hears of it at its next look.
  }
  // Lowered after a throw too, or the read would hold its place for good. It comes before the slot
  // is filled, so whoever collects the outcome no longer finds this read counted.
  running->fetch_sub(1);
  if (!result) {
    slot->fail();
    return;
  }
  if (const auto took = deps.clock->now() - start; took >= kSlowRead) {
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("took", seconds_text(took))}), "a slow clipboard read returned");
  }
  slot->put(std::move(*result));
}

std::optional<std::shared_ptr<const ClipboardContent>> ClipboardReader::result_for(std::uint32_t seq) {
  std::lock_guard lock(mutex_);
  if (pending_) collect(seq);
  // With a read made at 7 and the counter now at 8, the entry for 7 doesn't match, and a read for
  // 8 can start in this same call.
  if (cached_ && cached_->seq == seq) return cached_->content;
  if (pending_) return std::nullopt;
  if (running_->load() < kMaxRunningReads) {
    start_read(seq);
  } else if (!std::exchange(stuck_warned_, true)) {
    QLOG_WARN(kLog, "{} clipboard reads are stuck, waiting for one of them to return", kMaxRunningReads);
  }
  return std::nullopt;
}

void ClipboardReader::collect(std::uint32_t seq) {
  Pending& p = *pending_;
  auto outcome = p.slot->take();
  if (!outcome) {
    const base::TimePoint now = deps_.clock->now();
    // A clock that reads earlier than the start counts as not yet slow; the subtraction is only
    // used once time has moved forward.
    if (now < p.start || now - p.start < kSlowRead) return;
    const std::string elapsed = seconds_text(now - p.start);
    if (seq == p.seq) {
      if (!std::exchange(p.warned, true)) {
        QLOG_WARN_F(kLog, seq_field(p.seq),
                    "reading the clipboard got no answer in {}, still waiting (the program that copied it may be "
                    "slow or not responding)",
                    elapsed);
      }
      return;
    }
    QLOG_WARN_F(kLog, seq_field(p.seq),
                "reading the clipboard got no answer in {} and the content has changed since, reading the new "
                "content instead",
                elapsed);
    // The worker goes on and stays counted until it returns; its outcome is dropped.
    p.slot->abandon();
    pending_.reset();
    return;
  }
  // Copied out first, because the reset destroys what p refers to.
  const std::uint32_t read_seq = p.seq;
  pending_.reset();
  if (std::holds_alternative<ReplySlot::Failed>(*outcome)) {
    QLOG_WARN(kLog, "reading the clipboard panicked");
    return;
  }
  ReadResult& result = std::get<ReadResult>(*outcome);
  if (!result) {
    ++failures_;
    // Equality makes a run of failures warn once: the 10th warns, the 11th goes back to debug. A
    // read that threw isn't counted.
    if (failures_ == kFailuresWarned) {
      QLOG_WARN(kLog, "reading the clipboard keeps failing: {:#}", result.error());
    } else {
      QLOG_DEBUG(kLog, "reading the clipboard failed: {:#}", result.error());
    }
    return;
  }
  if (failures_ >= kFailuresWarned) QLOG_INFO(kLog, "reading the clipboard works again");
  failures_ = 0;
  cached_ = Cached{read_seq, std::move(*result)};
}

void ClipboardReader::start_read(std::uint32_t seq) {
  stuck_warned_ = false;
  auto slot = std::make_shared<ReplySlot>();
  pending_ = Pending{deps_.clock->now(), slot, seq, false};
  // Raised before the job is handed over, so the worker's decrement can't come first.
  running_->fetch_add(1);
  deps_.spawn([deps = deps_, slot, running = running_] { read_clipboard_snapshot(deps, slot, running); });
}

}  // namespace quillet::clipboard
