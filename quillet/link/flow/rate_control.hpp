// One video stream's `RateState` behind its lock, shared by the host
// session's receive task (feedback), the paths logic (history resets) and the
// stream's encoder thread (bitrate, plans, the send window, waiting for room).
//
// `changes` counts every change that may give a waiting encoder room or a new
// bitrate: the feedback operations, `configure`, `forget_frame`,
// `reset_history` and `wake` bump it, under the lock, and wake every waiter
// once the lock is released. The queries and `plan_references` don't.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "quillet/base/clock.hpp"
#include "quillet/link/flow/rate_state.hpp"
#include "quillet/link/flow/reference.hpp"

namespace quillet::link::flow {

class RateControl {
 public:
  // How long a waiting sender sleeps at most before it checks again.
  static constexpr base::Duration kRoomRecheck = std::chrono::milliseconds(50);

  // The state starts at 4000 kbit/s, adaptive, counting send times from now.
  explicit RateControl(base::Clock& clock = base::system_clock());
  RateControl(const RateControl&) = delete;
  RateControl& operator=(const RateControl&) = delete;

  // --- feedback
  void on_ack(Seq seq, std::uint64_t arrived_us);
  [[nodiscard]] bool on_lost(Seq decoded);
  void on_report(std::uint32_t frames, std::uint32_t stalled);
  // This stream's share of a session's history reset.
  void reset_history(bool forget_in_flight);

  // --- the encoder's
  void configure(std::uint32_t bitrate, bool adaptive);
  [[nodiscard]] std::uint32_t current() const;
  [[nodiscard]] bool is_recovering() const;
  [[nodiscard]] ReferencePlan plan_references(std::uint8_t slot_count);
  void forget_frame(Seq seq);
  // Whether a frame of `bytes` may go now; one that may not sets `window_full`.
  [[nodiscard]] bool fits(std::uint64_t bytes);
  // Blocks until a frame of `bytes` may go (true), or `stop` is set (false).
  // Whoever sets `stop` calls `wake` afterwards.
  [[nodiscard]] bool wait_for_room(std::uint64_t bytes, const std::atomic<bool>& stop);
  // Wakes every waiter, changing nothing else.
  void wake();
  [[nodiscard]] std::uint32_t changes() const;

  // Runs `f(state, now)` under the lock, without bumping `changes`: for the
  // frame registration that lives with the encoder's references.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_, clock_.now());
  }
  // A copy, for tests and diagnostics.
  [[nodiscard]] RateState snapshot() const;

 private:
  // Runs `f(state, now)` under the lock, bumps `changes` and wakes the waiters.
  template <class F>
  decltype(auto) change(F&& f);

  base::Clock& clock_;
  mutable std::mutex mutex_;
  RateState state_;            // guarded by mutex_
  std::uint32_t changes_ = 0;  // guarded by mutex_
  base::ClockCondition changed_;
};

}  // namespace quillet::link::flow
