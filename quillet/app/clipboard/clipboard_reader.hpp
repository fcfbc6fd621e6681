// The one reader of the clipboard for every session of the process. Reading
// can hang when the program that copied something renders it late or stops
// answering, so each read runs on the files pool and the sessions only look
// at its outcome: at most one read is awaited at a time, at most 3 run, and
// the result is cached by the change counter it was read at and shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "quillet/app/clipboard/clipboard_content.hpp"
#include "quillet/base/error.hpp"

namespace quillet::clipboard {

// A read's content; null when the clipboard holds nothing usable.
using ReadResult = base::Result<std::shared_ptr<const ClipboardContent>>;

// Where one read hands back its outcome, once.
class ReplySlot {
 public:
  // The worker's outcome; dropped when the read was abandoned.
  void put(ReadResult result);
  // The worker ended without an outcome.
  void fail();

  struct Failed {};
  // The outcome when there is one, without waiting.
  [[nodiscard]] std::optional<std::variant<ReadResult, Failed>> take();
  void abandon();

 private:
  std::mutex mutex_;
  std::optional<std::variant<ReadResult, Failed>> outcome_;  // guarded by mutex_
  bool abandoned_ = false;                                   // guarded by mutex_
};

// A read is no longer waited for once this long has passed and the content
// changed since; with unchanged content it is waited for further, with one
// warning.
inline constexpr base::Duration kSlowRead = std::chrono::seconds(5);
// More reads than this still running start no new one.
inline constexpr int kMaxRunningReads = 3;

class ClipboardReader {
 public:
  explicit ClipboardReader(ClipboardDeps deps) : deps_(std::move(deps)) {}

  // The result read at change `seq`: the content, or null when the
  // clipboard held nothing usable. None while no read at `seq` has ended;
  // a read is then awaited or started.
  [[nodiscard]] std::optional<std::shared_ptr<const ClipboardContent>> result_for(std::uint32_t seq);

 private:
  struct Pending {
    base::TimePoint start;
    std::shared_ptr<ReplySlot> slot;
    std::uint32_t seq = 0;
    bool warned = false;
  };
  struct Cached {
    std::uint32_t seq = 0;
    std::shared_ptr<const ClipboardContent> content;
  };
  void collect(std::uint32_t seq);  // with mutex_ held
  void start_read(std::uint32_t seq);  // with mutex_ held

  const ClipboardDeps deps_;
  std::mutex mutex_;
  std::optional<Cached> cached_;    // guarded by mutex_
  std::optional<Pending> pending_;  // guarded by mutex_
  // Reads started that haven't returned, abandoned ones included.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::uint32_t failures_ = 0;  // guarded by mutex_; consecutive failed reads
  bool stuck_warned_ = false;   // guarded by mutex_
};

// The blocking read: nothing while the clipboard holds the peer's files
// placed by us; else copied files, else text, in up to three attempts 40 ms
// apart. Ends by handing its outcome to `slot` and leaving `running`.
void read_clipboard_snapshot(const ClipboardDeps& deps, std::shared_ptr<ReplySlot> slot,
                             std::shared_ptr<std::atomic<int>> running);

}  // namespace quillet::clipboard
