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
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillet/base/asio.hpp"

namespace quillet::base {

enum class TrySend { sent, full, closed };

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

  void wake(Notifier& n) { n.try_send(boost::system::error_code{}); }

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

  TrySend try_push(T& value) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return TrySend::closed;
      if (capacity != 0 && queue.size() >= capacity) return TrySend::full;
      queue.push_back(std::move(value));
    }
    wake(data_ready);
    return TrySend::sent;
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
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wake(state_->data_ready);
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

  // A message if one is waiting.
  std::optional<T> try_recv() {
    bool ended;
    return state_ ? state_->take(ended) : std::nullopt;
  }

  // Refuses further messages; the queued ones are dropped.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_->wake(state_->room_ready);
    state_->wake(state_->data_ready);  // a receive still waiting ends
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
