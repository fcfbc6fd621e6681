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
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;                                   // guarded by mutex
  std::uint64_t version = 0;                 // guarded by mutex
  bool sender_gone = false;                  // guarded by mutex
  std::vector<std::shared_ptr<Notifier>> waiters;  // guarded by mutex

  void wake_all() {
    std::vector<std::shared_ptr<Notifier>> w;
    {
      std::lock_guard lock(mutex);
      w = waiters;
    }
    for (auto& n : w) n->try_send(boost::system::error_code{});
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, Executor ex)
      : state_(std::move(s)), wake_(std::make_shared<Notifier>(ex, 1)), ex_(ex) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->waiters.push_back(wake_);
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.ex_) {
    seen_ = other.seen_;
  }
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, wake_);
  }

  // A copy of the current value, marking it seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  // Waits for a value newer than the last one seen; false once the sender is
  // gone without a newer value. Cancel-safe.
  Awaitable<bool> changed() {
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->sender_gone) co_return false;
      }
      co_await wait_for(*wake_);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<Notifier> wake_;
  Executor ex_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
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
  // Changes the value in place; every change bumps the counter.
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(state_->mutex);
      f(state_->value);
      ++state_->version;
    }
    state_->wake_all();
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
