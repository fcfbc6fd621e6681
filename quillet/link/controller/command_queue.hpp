// The controller's queue of everything bound for the host's Control lane:
// encoded frames, checked against the lane's budget when pushed, so that the
// session driver only seals and writes.
//
// Pointer input stays cheap under load: moves collapse inside a batch and
// against the newest queued entry, relative moves are summed, input that
// waited more than 2 s is replaced by one release-all, and a full queue sheds
// input before it gives up the session. The newest quality settings wait in
// a slot of their own and go first. Any task may push; the session driver is
// the one consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/lanes/budget.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

using proto::Problem;

inline constexpr std::size_t kCommandQueueEntries = 128;
inline constexpr std::uint64_t kCommandQueueBytes = 2'097'152;
// The largest encoded Control-lane frame, prefix included: sealing adds 20.
inline constexpr std::size_t kControlFrameLimit = lanes::kControlBudget - lanes::kSealedGrowth;
// What one Input message may hold by the events' estimates, and the longest
// key name or text piece.
inline constexpr std::size_t kInputBatchEstimate = 65'408;
inline constexpr std::size_t kInputStringLimit = 65'344;
// Each event's share of a batch's estimate, beside its string.
inline constexpr std::size_t kInputEventEstimate = 64;
// Input older than this is not sent any more.
inline constexpr base::Duration kStaleInput = std::chrono::seconds(2);

enum class CommandKind : std::uint8_t { InputBatch, SingleMove, SingleDelta, Other };

struct QueuedCommand {
  base::TimePoint enqueued_at;
  std::int32_t dx = 0;  // SingleDelta only
  std::int32_t dy = 0;
  std::uint64_t t = 0;  // Input only
  CommandKind kind = CommandKind::Other;
  Bytes frame;  // length prefix and CBOR, with room for sealing
};

// The consumer's step: a frame, or the queue is closed, or nothing yet.
struct NextFrame {
  struct Closed {};
  struct Empty {};
  std::variant<Bytes, Closed, Empty> value;
};

// Encodes `msg` as a Control-lane frame; Bulk-lane messages and frames over
// the Control budget fail with "controller message exceeds its lane budget".
[[nodiscard]] std::expected<Bytes, Problem> check_message_budget(const proto::ControllerMsg& msg);
// An input event's estimate for splitting; a key name or text over 65,344
// bytes fails with "input event exceeds the control lane budget".
[[nodiscard]] std::expected<std::size_t, Problem> check_input_budget(const proto::InputEvent& event);

class CommandQueue {
 public:
  [[nodiscard]] static std::shared_ptr<CommandQueue> create(base::Executor ex,
                                                            base::Clock& clock = base::system_clock());
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Queues one message: Input is collapsed and, when large, split; others go
  // to admit. Fails with SessionEnded once closed, or Failed with the budget
  // or overflow text. Messages of a split admitted before a failure stay.
  [[nodiscard]] std::expected<void, Problem> push(proto::ControllerMsg msg);
  // Encodes one message and places it: the settings slot, tail coalescing,
  // the full test.
  [[nodiscard]] std::expected<void, Problem> admit(const proto::ControllerMsg& msg);
  // The consumer's step; on Empty, wait for `woken` and ask again.
  [[nodiscard]] NextFrame next_frame();
  // Completes after a push, close or overflow since the last wake-up taken.
  [[nodiscard]] base::Awaitable<void> woken();
  // Refuses everything from now on and drops what is queued.
  void close();

  // True when the queue closed because it overflowed.
  [[nodiscard]] bool overflowed() const;
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t entries() const;
  [[nodiscard]] std::uint64_t queued_bytes() const;

 private:
  CommandQueue(base::Executor ex, base::Clock& clock) : clock_(clock), wake_(std::move(ex), 1) {}
  // With the lock held: removes the queued input, puts one release-all first
  // when anything went; returns how many entries went.
  std::size_t drop_input();
  [[nodiscard]] bool full(std::size_t length) const;
  void clear_locked();
  void wake();

  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Bytes> settings_slot_;  // guarded by mutex_
  std::deque<QueuedCommand> entries_;   // guarded by mutex_
  std::uint64_t queued_bytes_ = 0;      // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
  bool overflowed_ = false;             // guarded by mutex_
  base::Notifier wake_;                 // one remembered wake-up for the consumer
};

// What the direct-path task calls with each offer it makes: pushes it as a
// Direct message, ignoring the result. Holds the queue while it lives.
[[nodiscard]] std::function<void(proto::DirectOffer)> direct_msg_sender(std::shared_ptr<CommandQueue> queue);

}  // namespace quillet::link::controller
