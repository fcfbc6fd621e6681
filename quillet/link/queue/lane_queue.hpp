// One lane's outgoing queue: a FIFO with an entry and a byte bound, and
// latest-value slots that collapse bursts of state into the newest one.
//
// Entries are plain, keyed or latest value (proto::QueueKind). A latest-value
// entry replaces its slot's pending value and overtakes the FIFO, but never a
// keyed entry of the same slot still queued: a keyed entry drops its slot's
// pending value and holds later ones back until it is out. Any number of
// producers on any thread; one consumer. The mutex is held for a few moves,
// never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/link/queue/send_error.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::link::queue {

using proto::QueueKind;

template <class T>
class LaneQueue {
 public:
  struct Limits {
    std::size_t entries;  // FIFO entries
    std::size_t bytes;    // FIFO bytes; 0: no limit
  };

  LaneQueue(base::Executor ex, std::size_t slots, Limits limits)
      : limits_(limits), slots_(slots), keyed_pending_(slots, 0), wake_(ex, 1) {}
  LaneQueue(const LaneQueue&) = delete;
  LaneQueue& operator=(const LaneQueue&) = delete;

  // Queues `value`, `length` bytes long; refused with Full or Closed, the
  // value then dropped. A slot beyond the queue's slots is a programming
  // error.
  std::expected<void, SendError> push(QueueKind kind, std::size_t slot, T value, std::size_t length) {
    std::optional<T> replaced;  // freed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(SendError::Closed);
      if (kind == QueueKind::Latest) {
        replaced = std::exchange(slots_.at(slot), std::move(value));
      } else {
        if (fifo_.size() >= limits_.entries) return std::unexpected(SendError::Full);
        if (limits_.bytes != 0 && !fifo_.empty() && queued_bytes_ + length > limits_.bytes) {
          return std::unexpected(SendError::Full);
        }
        if (kind == QueueKind::Keyed) {
          replaced = std::exchange(slots_.at(slot), std::nullopt);
          ++keyed_pending_[slot];
        }
        fifo_.push_back(Entry{kind, slot, std::move(value), length});
        queued_bytes_ += length;
      }
    }
    wake_.try_send(boost::system::error_code{});
    return {};
  }

  // The next value if one is ready; `ended` once the lane is closed, or
  // finished and empty.
  std::optional<T> try_pop(bool& ended) {
    std::lock_guard lock(mutex_);
    ended = closed_;
    if (closed_) return std::nullopt;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] && keyed_pending_[i] == 0) return std::exchange(slots_[i], std::nullopt);
    }
    if (!fifo_.empty()) {
      Entry e = std::move(fifo_.front());
      fifo_.pop_front();
      queued_bytes_ -= e.length;
      if (e.kind == QueueKind::Keyed) --keyed_pending_[e.slot];
      return std::move(e.value);
    }
    ended = finished_;
    return std::nullopt;
  }

  // The next value, waiting while the lane is open, unfinished and empty;
  // nothing at the end of the lane. For the one consumer; the queue must
  // outlive the wait.
  base::Awaitable<std::optional<T>> pop() {
    for (;;) {
      bool ended = false;
      if (auto v = try_pop(ended)) co_return v;
      if (ended) co_return std::nullopt;
      co_await base::wait_for(wake_);
    }
  }

  // Drops everything queued and refuses what comes.
  void close() {
    std::deque<Entry> fifo;
    std::vector<std::optional<T>> slots;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      fifo.swap(fifo_);
      slots.resize(slots_.size());
      slots.swap(slots_);
      std::fill(keyed_pending_.begin(), keyed_pending_.end(), 0);
      queued_bytes_ = 0;
    }
    wake_.try_send(boost::system::error_code{});
  }

  // Nothing more comes: the consumer takes what is left, then the end.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.try_send(boost::system::error_code{});
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  struct Entry {
    QueueKind kind;
    std::size_t slot;
    T value;
    std::size_t length;
  };

  const Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::optional<T>> slots_;     // guarded by mutex_
  std::vector<std::size_t> keyed_pending_;  // guarded by mutex_: keyed entries of each slot in the FIFO
  std::deque<Entry> fifo_;                  // guarded by mutex_
  std::size_t queued_bytes_ = 0;            // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
  bool finished_ = false;                   // guarded by mutex_
  base::Notifier wake_;                     // the consumer's one remembered wake-up
};

}  // namespace quillet::link::queue
