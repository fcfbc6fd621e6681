// Channels between tasks and threads: many senders, one receiver.
//
// `channel<T>(ex, capacity)` makes a bounded channel (send waits for room);
// `unbounded_channel<T>(ex)` never makes a sender wait. Senders learn that the
// receiver is gone (send returns false); the receiver learns that every sender
// is gone once the queue is drained (recv returns nothing). `recv` and `send`
// are cancel-safe: a cancelled receive takes no message and a cancelled send
// sends none, so both can race in select. A waiting recv or send holds the
// channel itself, not the Receiver or Sender object, which may be closed,
// moved or destroyed meanwhile (a closed receiver's waiting recv returns
// nothing). Every operation may be called from any thread.
//
// A plain thread (one that can't co_await) receives with `recv_blocking`, or
// with `recv_until` on a Clock, which tells a timeout from the end of every
// sender.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::base {

enum class TrySend { sent, full, closed };
// Why a plain thread's receive came back without a message.
enum class RecvEnd { timed_out, ended };

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(Executor ex, std::size_t cap) : capacity(cap), data_ready(ex, 1), room_ready(ex, 1) {}

  std::mutex mutex;
  std::deque<T> queue;        // guarded by mutex
  std::size_t capacity;       // 0: unbounded
  std::size_t senders = 1;    // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  Notifier data_ready;        // wakes the receiver
  Notifier room_ready;        // wakes one waiting sender, which passes it on
  std::condition_variable_any thread_ready;  // wakes a receiver on a plain thread
  std::size_t thread_waiters = 0;            // guarded by mutex

  void wake(Notifier& n) { n.try_send(boost::system::error_code{}); }
  // `thread_waiting` read under the mutex with the change that wakes it.
  void wake_receiver(bool thread_waiting) {
    wake(data_ready);
    if (thread_waiting) thread_ready.notify_all();
  }

  // A sender woken for room passes the wake-up on while room is left, so
  // that wake-ups that fell together still reach every waiting sender.
  void pass_room_on() {
    bool room;
    {
      std::lock_guard lock(mutex);
      room = receiver_gone || queue.size() < capacity;
    }
    if (room) wake(room_ready);
  }

  // The next message; `ended` once nothing more can come (every sender gone
  // with the queue empty, or the receiver closed).
  std::optional<T> take(bool& ended) {
    std::optional<T> v;
    {
      std::lock_guard lock(mutex);
      ended = senders == 0 || receiver_gone;
      if (queue.empty()) return std::nullopt;
      v.emplace(std::move(queue.front()));
      queue.pop_front();
    }
    if (capacity != 0) wake(room_ready);
    return v;
  }

  // The first queued message for which `prefer` holds, else the oldest.
  template <class P>
  std::optional<T> take_preferring(P& prefer, bool& ended) {
    std::optional<T> v;
    {
      std::lock_guard lock(mutex);
      ended = senders == 0 || receiver_gone;
      if (queue.empty()) return std::nullopt;
      auto it = std::find_if(queue.begin(), queue.end(), prefer);
      if (it == queue.end()) it = queue.begin();
      v.emplace(std::move(*it));
      queue.erase(it);
    }
    if (capacity != 0) wake(room_ready);
    return v;
  }

  TrySend try_push(T& value) {
    bool thread_waiting;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return TrySend::closed;
      if (capacity != 0 && queue.size() >= capacity) return TrySend::full;
      queue.push_back(std::move(value));
      thread_waiting = thread_waiters != 0;
    }
    wake_receiver(thread_waiting);
    return TrySend::sent;
  }

  // A plain thread's wait for the next message, until `deadline` on `clock`
  // when one is given.
  std::expected<T, RecvEnd> take_blocking(Clock* clock, TimePoint deadline) {
    std::optional<T> v;
    {
      std::unique_lock lock(mutex);
      ++thread_waiters;
      for (;;) {
        if (!queue.empty()) {
          v.emplace(std::move(queue.front()));
          queue.pop_front();
          break;
        }
        if (senders == 0 || receiver_gone) break;
        if (clock == nullptr) {
          thread_ready.wait(lock);
        } else if (ClockCondition::wait_on(*clock, thread_ready, lock, deadline) == std::cv_status::timeout &&
                   queue.empty() && senders != 0 && !receiver_gone) {
          --thread_waiters;
          return std::unexpected(RecvEnd::timed_out);
        }
      }
      --thread_waiters;
    }
    if (!v) return std::unexpected(RecvEnd::ended);
    if (capacity != 0) wake(room_ready);
    return std::move(*v);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    Sender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Sends without waiting.
  TrySend try_send(T value) { return state_ ? state_->try_push(value) : TrySend::closed; }
  // The same, leaving `value` as it was unless it was sent: a producer that
  // tries again later keeps its message without copying it.
  TrySend offer(T& value) { return state_ ? state_->try_push(value) : TrySend::closed; }

  // Waits for room; false when the receiver is gone (the value is dropped).
  Awaitable<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    for (bool woken = false;; woken = true) {
      try {
        co_await throw_if_cancelled();
      } catch (...) {
        if (woken) state->pass_room_on();
        throw;
      }
      switch (state->try_push(value)) {
        case TrySend::sent:
          if (woken) state->pass_room_on();
          co_return true;
        case TrySend::closed:
          state->wake(state->room_ready);  // let the next waiting sender see it too
          co_return false;
        case TrySend::full:
          break;
      }
      co_await wait_for(state->room_ready);
    }
  }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    bool thread_waiting;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      thread_waiting = state_->thread_waiters != 0;
    }
    if (last) state_->wake_receiver(thread_waiting);
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message; nothing once every sender is gone and the queue is
  // empty, or once this receiver is closed.
  Awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      co_await throw_if_cancelled();
      bool ended;
      if (auto v = state->take(ended)) co_return v;
      if (ended) co_return std::nullopt;
      co_await wait_for(state->data_ready);
    }
  }

  // For a plain thread: waits for the next message; nothing once every
  // sender is gone and the queue is empty, or once this receiver is closed.
  std::optional<T> recv_blocking() {
    if (!state_) return std::nullopt;
    auto v = state_->take_blocking(nullptr, {});
    return v ? std::optional<T>(std::move(*v)) : std::nullopt;
  }
  // The same until `deadline` on `clock`: `timed_out` when it passed first,
  // `ended` when nothing more can come.
  std::expected<T, RecvEnd> recv_until(Clock& clock, TimePoint deadline) {
    if (!state_) return std::unexpected(RecvEnd::ended);
    return state_->take_blocking(&clock, deadline);
  }

  // A message if one is waiting.
  std::optional<T> try_recv() {
    bool ended;
    return state_ ? state_->take(ended) : std::nullopt;
  }

  // The same two, taking the first queued message for which `prefer` holds
  // ahead of older ones; messages that `prefer` doesn't pick keep their order.
  template <class P>
  Awaitable<std::optional<T>> recv_preferring(P prefer) {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      co_await throw_if_cancelled();
      bool ended;
      if (auto v = state->take_preferring(prefer, ended)) co_return v;
      if (ended) co_return std::nullopt;
      co_await wait_for(state->data_ready);
    }
  }
  template <class P>
  std::optional<T> try_recv_preferring(P prefer) {
    bool ended;
    return state_ ? state_->take_preferring(prefer, ended) : std::nullopt;
  }

  // Refuses further messages; the queued ones are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    bool thread_waiting;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
      thread_waiting = state_->thread_waiters != 0;
    }
    state_->wake(state_->room_ready);
    state_->wake_receiver(thread_waiting);  // a receive still waiting ends
    state_.reset();
  }

  [[nodiscard]] std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> unbounded_channel(Executor ex) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex, 0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// The executor of channels whose ends are all plain threads: it never runs,
// and it outlives every channel, also those a detached thread holds at exit.
[[nodiscard]] Executor plain_thread_executor();

// A single value from one side to the other.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> s) : sender_(std::move(s)) {}
  // False when the receiver is gone.
  bool send(T value) && {
    auto s = std::move(sender_);
    return s.try_send(std::move(value)) == TrySend::sent;
  }
  [[nodiscard]] bool is_closed() const { return sender_.is_closed(); }

 private:
  Sender<T> sender_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> r) : receiver_(std::move(r)) {}
  // The value, or nothing when the sender went away without sending.
  Awaitable<std::optional<T>> recv() { return receiver_.recv(); }

 private:
  Receiver<T> receiver_;
};

template <class T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(Executor ex) {
  auto [s, r] = channel<T>(ex, 1);
  return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

}  // namespace quillet::base
