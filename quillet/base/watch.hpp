// The latest value of something, with a change counter: receivers see the
// newest value, not every value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quillet/base/asio.hpp"

namespace quillet::base {

namespace detail {

// One receiver's wake-up and the version it has seen. Shared between the
// receiver object and a changed() waiting on it, which may outlive a move.
struct WatchSubscription {
  explicit WatchSubscription(Executor ex) : wake(ex, 1) {}
  Notifier wake;          // never moved: asio 1.81 can't move this channel kind
  std::uint64_t seen = 0;  // guarded by the watch's mutex
  bool dropped = false;    // guarded by the watch's mutex: the receiver is gone
};

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;                                   // guarded by mutex
  std::uint64_t version = 0;                 // guarded by mutex
  bool sender_gone = false;                  // guarded by mutex
  std::vector<std::shared_ptr<WatchSubscription>> waiters;  // guarded by mutex

  void wake_all() {
    std::vector<std::shared_ptr<WatchSubscription>> w;
    {
      std::lock_guard lock(mutex);
      w = waiters;
    }
    for (auto& s : w) s->wake.try_send(boost::system::error_code{});
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, Executor ex)
      : state_(std::move(s)), sub_(std::make_shared<detail::WatchSubscription>(ex)), ex_(ex) {
    std::lock_guard lock(state_->mutex);
    sub_->seen = state_->version;
    state_->waiters.push_back(sub_);
  }
  // A second receiver that has seen what this one has (nothing for a moved-from one).
  WatchReceiver(const WatchReceiver& other) : ex_(other.ex_) {
    if (!other.state_) return;
    state_ = other.state_;
    sub_ = std::make_shared<detail::WatchSubscription>(ex_);
    std::lock_guard lock(state_->mutex);
    sub_->seen = other.sub_->seen;
    state_->waiters.push_back(sub_);
  }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->waiters, sub_);
      sub_->dropped = true;
    }
    sub_->wake.try_send(boost::system::error_code{});  // a changed() still waiting ends
  }

  // A copy of the current value, marking it seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    sub_->seen = state_->version;
    return state_->value;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // Whether a value newer than the last one seen is there; doesn't wait or mark.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != sub_->seen;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Waits for a value newer than the last one seen; false once the sender is
  // gone without a newer value (or this receiver was dropped). Cancel-safe.
  Awaitable<bool> changed() {
    auto state = state_;
    auto sub = sub_;
    if (!state) co_return false;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(state->mutex);
        if (sub->dropped) co_return false;
        if (state->version != sub->seen) {
          sub->seen = state->version;
          co_return true;
        }
        if (state->sender_gone) co_return false;
      }
      co_await wait_for(sub->wake);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<detail::WatchSubscription> sub_;
  Executor ex_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  // The watch this sender held ends, as if the sender were dropped.
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->wake_all();
  }

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place; every call bumps the counter and wakes the
  // receivers, whether or not the value differs.
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(state_->mutex);
      f(state_->value);
      ++state_->version;
    }
    state_->wake_all();
  }
  // Changes the value in place; `f` returns whether it changed anything, and
  // only then is the counter bumped and are the receivers woken. Returns
  // what `f` returned.
  template <class F>
  bool modify_if(F&& f) {
    bool changed;
    {
      std::lock_guard lock(state_->mutex);
      changed = f(state_->value);
      if (changed) ++state_->version;
    }
    if (changed) state_->wake_all();
    return changed;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] WatchReceiver<T> subscribe(Executor ex) const { return WatchReceiver<T>(state_, ex); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch(Executor ex, T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, ex)};
}

}  // namespace quillet::base
