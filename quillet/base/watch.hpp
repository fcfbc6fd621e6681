// The latest value of something, with a change counter: receivers see the
// newest value, not every value.
//
// Two forms share one state. A sender and its receivers: the watch ends when
// the sender goes. A cell (WatchCell): copies are holders, the cell closes
// when the last holder goes, and its watchers (CellWatcher) hold nothing
// open; a part (WatchPart) is a holder that writes one member of the value
// under the cell's lock and counter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"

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

// What every watch has besides its value.
struct WatchCore {
  std::shared_mutex mutex;
  std::uint64_t version = 0;                 // guarded by mutex
  bool sender_gone = false;                  // guarded by mutex: closed
  std::vector<std::shared_ptr<WatchSubscription>> waiters;  // guarded by mutex

  void wake_all() {
    std::vector<std::shared_ptr<WatchSubscription>> w;
    {
      std::lock_guard lock(mutex);
      w = waiters;
    }
    for (auto& s : w) s->wake.try_send(boost::system::error_code{});
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
    }
    wake_all();
  }
  // Runs `f` under the write lock; it returns whether it changed anything,
  // and only then is the counter advanced and are the waiters woken, after
  // the unlock.
  template <class F>
  bool publish_if(F&& f) {
    bool changed;
    {
      std::lock_guard lock(mutex);
      changed = f();
      if (changed) ++version;
    }
    if (changed) wake_all();
    return changed;
  }
};

template <class T>
struct WatchState : WatchCore {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;  // guarded by mutex
};

// Shared by a cell's holders: the last one to go closes the cell.
struct CellHold {
  explicit CellHold(std::shared_ptr<WatchCore> c) : core(std::move(c)) {}
  CellHold(const CellHold&) = delete;
  CellHold& operator=(const CellHold&) = delete;
  ~CellHold() { core->close(); }
  std::shared_ptr<WatchCore> core;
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
    state_->publish_if([&] {
      f(state_->value);
      return true;
    });
  }
  // Changes the value in place; `f` returns whether it changed anything, and
  // only then is the counter bumped and are the receivers woken. Returns
  // what `f` returned.
  template <class F>
  bool modify_if(F&& f) {
    return state_->publish_if([&] { return f(state_->value); });
  }
  [[nodiscard]] T borrow() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }
  [[nodiscard]] WatchReceiver<T> subscribe(Executor ex) const { return WatchReceiver<T>(state_, ex); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A holder of a cell that reads and writes one member of its value (or the
// whole value) under the cell's lock and counter. Copies are holders too.
// Writers compute what they store before they call, and store only: no
// wait, send or log under the lock.
template <class M>
class WatchPart {
 public:
  WatchPart(std::shared_ptr<detail::CellHold> hold, std::shared_ptr<M> member)
      : hold_(std::move(hold)), member_(std::move(member)) {}

  // What `f` returns, given the member under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(hold_->core->mutex);
    return f(std::as_const(*member_));
  }
  [[nodiscard]] M borrow() const {
    return read([](const M& m) { return m; });
  }
  // Publishes a change even when `f` changes nothing.
  template <class F>
  void modify(F&& f) {
    hold_->core->publish_if([&] {
      f(*member_);
      return true;
    });
  }
  // Publishes only when `f` returns true; returns what it returned.
  template <class F>
  bool modify_if(F&& f) {
    return hold_->core->publish_if([&] { return f(*member_); });
  }
  void send(M value) {
    modify([&](M& m) { m = std::move(value); });
  }
  // The cell's change counter.
  [[nodiscard]] std::uint64_t version() const {
    std::shared_lock lock(hold_->core->mutex);
    return hold_->core->version;
  }

 protected:
  std::shared_ptr<detail::CellHold> hold_;
  std::shared_ptr<M> member_;  // aliases the cell's state
};

// One observer of a cell: the counter it has last seen. It doesn't hold the
// cell open. Not for use from two tasks at once.
template <class T>
class CellWatcher {
 public:
  CellWatcher(std::shared_ptr<detail::WatchState<T>> s, Executor ex)
      : state_(std::move(s)), sub_(std::make_shared<detail::WatchSubscription>(std::move(ex))) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->waiters.push_back(sub_);
  }
  CellWatcher(const CellWatcher&) = delete;
  CellWatcher& operator=(const CellWatcher&) = delete;
  CellWatcher(CellWatcher&&) noexcept = default;
  ~CellWatcher() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, sub_);
  }

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(state_->mutex);
    return f(std::as_const(state_->value));
  }
  // Reads and marks the counter seen in one step.
  template <class F>
  decltype(auto) read_and_mark(F&& f) {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return f(std::as_const(state_->value));
  }

  // Completes once the counter differs from the one last seen, without
  // marking it; fails with "closed" once the cell is closed. Cancel-safe: a
  // cancelled wait leaves the watcher as it was. The watcher must outlive
  // the wait.
  [[nodiscard]] Awaitable<Result<void>> changed() {
    auto state = state_;
    auto sub = sub_;
    for (;;) {
      co_await throw_if_cancelled();
      {
        std::shared_lock lock(state->mutex);
        if (state->sender_gone) co_return std::unexpected(Error("closed"));
        if (state->version != seen_) co_return Result<void>{};
      }
      co_await wait_for(sub->wake);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<detail::WatchSubscription> sub_;
  std::uint64_t seen_ = 0;
};

// A watched value shared by its holders; see the top of this file.
template <class T>
class WatchCell : public WatchPart<T> {
 public:
  [[nodiscard]] static WatchCell create(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    auto hold = std::make_shared<detail::CellHold>(state);
    return WatchCell(std::move(hold), std::move(state));
  }

  // A watcher whose first wait completes on the next change.
  [[nodiscard]] CellWatcher<T> subscribe(Executor ex) const { return CellWatcher<T>(state_, std::move(ex)); }
  [[nodiscard]] static Awaitable<Result<void>> changed(CellWatcher<T>& watcher) { return watcher.changed(); }

  // U defers the member pointer's type, so that a cell of a scalar can exist.
  template <class M, class U = T>
  [[nodiscard]] WatchPart<M> part(M U::*member) const {
    return WatchPart<M>(this->hold_, std::shared_ptr<M>(state_, &(state_->value.*member)));
  }
  [[nodiscard]] WatchPart<T> whole() const { return *this; }

 private:
  WatchCell(std::shared_ptr<detail::CellHold> hold, std::shared_ptr<detail::WatchState<T>> state)
      : WatchPart<T>(std::move(hold), std::shared_ptr<T>(state, &state->value)), state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> watch(Executor ex, T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, ex)};
}

}  // namespace quillet::base
