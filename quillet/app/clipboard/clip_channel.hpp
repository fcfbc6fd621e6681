// One end of one clipboard-pipe connection: the outgoing queue, the numbers
// this end chooses, and the requests waiting for their answers.
//
// Each connection gets a new channel at each end: its counter starts at 1 and
// every "req", copied-set "id" and "file" number this end chooses is drawn
// from it, so none repeats within the connection. Answers are matched by
// "req" alone and may come in any order. An answer nobody waits for (its
// request gave up, or the number was never used) is dropped silently.
//
// Requests block their caller (a blocking worker, the clipboard files
// thread), never a task of the runtime. The connection's reader delivers
// answers with complete_pipe_request; its writer takes the queue's items.
//
// Locks: the pending table has its own mutex, held only to insert, remove or
// deliver; an answer is put into its slot under it, so a request that gives up
// and a delivery never race.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "quillet/app/clipboard/clip_pipe.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/select.hpp"

namespace quillet::clipboard {

// How long a request waits for its answer unless its caller says otherwise.
inline constexpr base::Duration kClipRequestWait = std::chrono::seconds(120);

// A message and its payload (empty but for "data"): what the queue carries
// and what a request gets back.
struct ClipItem {
  Msg msg;
  Bytes payload;
};

// Why a request got no answer, found on its error with `Error::find`.
enum class ClipRequestFailure {
  closed,     // the connection's writer is gone (or the channel was cleared)
  timed_out,  // the deadline passed
  ended,      // the connection ended while waiting
};

class ClipChannel;

// A request sent and waiting for its answer; dropping it gives up (its slot
// leaves the pending table, and a late answer is dropped).
class ClipPending {
 public:
  ClipPending(ClipPending&&) noexcept = default;
  ClipPending& operator=(ClipPending&&) = delete;
  ClipPending(const ClipPending&) = delete;
  ClipPending& operator=(const ClipPending&) = delete;
  ~ClipPending();

  [[nodiscard]] std::uint64_t req() const { return req_; }
  // Blocks until the answer, `wait` on the channel's clock (a wait too long
  // to represent has no deadline) or the connection's end.
  [[nodiscard]] base::Result<ClipItem> wait(base::Duration wait);
  // Removes the slot, from any thread: a wait under way ends as `ended`, and
  // an answer that comes later is dropped.
  void give_up();
  // The answer if it is there, without waiting.
  [[nodiscard]] std::optional<ClipItem> try_take() { return answer_.try_recv(); }

 private:
  friend class ClipChannel;
  ClipPending(std::shared_ptr<ClipChannel> channel, std::uint64_t req, base::Receiver<ClipItem> answer)
      : channel_(std::move(channel)), req_(req), answer_(std::move(answer)) {}
  std::shared_ptr<ClipChannel> channel_;  // empty once moved from
  std::uint64_t req_ = 0;
  base::Receiver<ClipItem> answer_;
};

class ClipChannel : public std::enable_shared_from_this<ClipChannel> {
 public:
  // A channel and its queue's receiving end, which the connection's writer
  // takes. `clock` times the requests; it must outlive the channel.
  [[nodiscard]] static std::pair<std::shared_ptr<ClipChannel>, base::Receiver<ClipItem>> create(
      base::Executor ex, base::Clock& clock = base::system_clock());

  ClipChannel(const ClipChannel&) = delete;
  ClipChannel& operator=(const ClipChannel&) = delete;

  // The next number of this end: 1, 2, 3 … Any thread.
  [[nodiscard]] std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Queues a message that expects no answer (or an answer to the other end);
  // false, and the message dropped, when the connection's writer is gone.
  // Never waits. Any thread.
  bool send(Msg msg, Bytes payload = {});

  // Sends a request with a "req" drawn here (a request that also names a new
  // set or file draws that number with next_id first) and blocks until its
  // answer, `wait` (on the channel's clock) or the connection's end. A wait
  // too long to represent waits without a deadline. The answer may be any
  // reply variant: the caller checks it is the one it expects. Failures carry
  // a ClipRequestFailure. Blocks: call from a blocking worker only.
  [[nodiscard]] base::Result<ClipItem> request(Msg msg, base::Duration wait = kClipRequestWait);
  // The same, and a stop asked on `stop` (from another thread, holding no
  // lock of the channel's) gives up at once: the request fails as `ended`
  // and its late answer is dropped. A stop asked before ends it at once too.
  [[nodiscard]] base::Result<ClipItem> request(Msg msg, base::Duration wait, std::stop_token stop);
  // The same in two steps: draws the "req", registers the slot and queues
  // the request; fails at once (closed) when it can't be queued.
  [[nodiscard]] base::Result<ClipPending> start_request(Msg msg);

  // Hands a received reply to the request waiting for its "req"; false when
  // it isn't a reply or nobody waits for it (it is dropped).
  bool complete(Msg msg, Bytes payload);

  // At the connection's end: every waiting request fails at once, and every
  // later one too. Final.
  void clear();

  // Requests waiting now.
  [[nodiscard]] std::size_t pending() const;
  [[nodiscard]] base::Clock& clock() const { return clock_; }

 private:
  friend class ClipPending;
  void forget(std::uint64_t req);
  ClipChannel(base::Sender<ClipItem> queue, base::Clock& clock) : queue_(std::move(queue)), clock_(clock) {}

  base::Sender<ClipItem> queue_;
  base::Clock& clock_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, base::Sender<ClipItem>> pending_;  // guarded by pending_mutex_; one-shot slots
  bool cleared_ = false;                                      // guarded by pending_mutex_
};

// The reader's delivery of one received reply (see ClipChannel::complete).
inline bool complete_pipe_request(ClipChannel& channel, Msg msg, Bytes payload) {
  return channel.complete(std::move(msg), std::move(payload));
}

// Writes a debug line for a failed read or write of the connection, in the
// pipe's own words ("clipboard pipe read failed: {:#}").
void log_clip_read_failure(const base::Error& e);
void log_clip_write_failure(const base::Error& e);

// Runs one connection's reader and writer side by side until either ends:
// each frame read goes to `dispatch` (called on this task: it must not wait),
// each queued item is written as a frame. A read or write failure is logged
// at debug level as above; the stream's clean end and the queue's end end it
// without a line. Both ends of the pipe run their connections with it; what
// comes after (clear, forgetting the connection's tables) is the caller's.
template <class Stream>
[[nodiscard]] base::Awaitable<void> run_clip_connection(Stream& stream, base::Receiver<ClipItem>& outgoing,
                                                        std::function<void(ClipFrame)> dispatch) {
  auto reading = [](Stream& s, std::function<void(ClipFrame)>& deliver) -> base::Awaitable<int> {
    for (;;) {
      auto next = read_clip_frame(s);
      base::Result<std::optional<ClipFrame>> frame = co_await std::move(next);
      if (!frame) {
        log_clip_read_failure(frame.error());
        co_return 0;
      }
      if (!*frame) co_return 0;
      deliver(std::move(**frame));
    }
  }(stream, dispatch);
  auto writing = [](Stream& s, base::Receiver<ClipItem>& queue) -> base::Awaitable<int> {
    for (;;) {
      auto next = queue.recv();
      std::optional<ClipItem> item = co_await std::move(next);
      if (!item) co_return 0;
      auto write = write_clip_frame(s, item->msg, item->payload);
      base::Result<void> written = co_await std::move(write);
      if (!written) {
        log_clip_write_failure(written.error());
        co_return 0;
      }
    }
  }(stream, outgoing);
  std::vector<base::Awaitable<int>> sides;
  sides.push_back(std::move(reading));
  sides.push_back(std::move(writing));
  auto both = base::select(std::move(sides));
  (void)co_await std::move(both);
}

}  // namespace quillet::clipboard
