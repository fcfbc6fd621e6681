// Time as a dependency: code that waits or reads the time takes a Clock, so
// that tests drive it with ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quillet/base/asio.hpp"

namespace quillet::base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;
  [[nodiscard]] virtual SystemTime system_now() const = 0;
  // Completes once `deadline` has passed. Cancellation ends the wait with
  // operation_aborted, like any other asynchronous operation.
  virtual Awaitable<void> sleep_until(TimePoint deadline) = 0;
  Awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }

  // The same for plain threads (capture, pipeline, rate control), which
  // can't co_await: blocks the calling thread until `deadline` has passed.
  void sleep_thread_until(TimePoint deadline);
  void sleep_thread_for(Duration d) { sleep_thread_until(now() + d); }
  // The fixed instant that process times count from: the process's start on
  // the real clock.
  [[nodiscard]] virtual TimePoint origin() const;

 protected:
  friend class ClockCondition;
  // Blocks on `cv` (with `lock` released) until it is notified or `deadline`
  // has passed on this clock; may also return spuriously.
  virtual std::cv_status wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                    TimePoint deadline) = 0;
};

// A condition variable for plain threads whose deadlines are on a Clock, so
// that a thread's timed waits follow the manual clock in tests.
class ClockCondition {
 public:
  explicit ClockCondition(Clock& clock) : clock_(clock) {}
  ClockCondition(const ClockCondition&) = delete;
  ClockCondition& operator=(const ClockCondition&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Like std::condition_variable: `lock` is held on entry and on return.
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
    return clock_.wait_until(cv_, lock, deadline);
  }
  // Waits until `pred()` holds or `deadline` passes; returns `pred()`.
  template <std::predicate P>
  bool wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline, P pred) {
    while (!pred()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <std::predicate P>
  bool wait_for(std::unique_lock<std::mutex>& lock, Duration d, P pred) {
    return wait_until(lock, clock_.now() + d, std::move(pred));
  }
  // The same wait on a condition variable of the caller's, for one that is
  // not tied to a single clock (a channel's).
  static std::cv_status wait_on(Clock& clock, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                TimePoint deadline) {
    return clock.wait_until(cv, lock, deadline);
  }

 private:
  Clock& clock_;
  std::condition_variable_any cv_;
};

// Microseconds since the clock's origin: the one process clock that arrival
// times, pings and input stamps share.
[[nodiscard]] std::uint64_t process_micros(const Clock& clock);

// The process's real clock.
[[nodiscard]] Clock& system_clock();

// A clock that moves only when told to; sleepers wake as `advance` passes
// their deadlines, earliest deadline first. Safe to use from any thread.
//
// Threads waiting on it (sleep_thread_*, ClockCondition) are woken one at a
// time: `advance` returns only once each thread it woke has left its wait and
// holds its lock again, so threads run in deadline order as they would in
// real time. Don't call `advance` holding a lock such a thread waits with.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       SystemTime system_start = SystemTime{} + std::chrono::hours(24 * 365 * 54));

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTime system_now() const override;
  Awaitable<void> sleep_until(TimePoint deadline) override;
  // Its start.
  [[nodiscard]] TimePoint origin() const override { return origin_; }

  void advance(Duration d);
  // Sleepers not yet woken, tasks and threads.
  [[nodiscard]] std::size_t sleepers() const;
  // The earliest deadline of those sleepers, if any: where a test driving a
  // whole system on this clock moves it next.
  [[nodiscard]] std::optional<TimePoint> next_deadline() const;

 protected:
  std::cv_status wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline) override;

 private:
  struct Sleeper;
  struct ThreadSleeper;
  void wake_threads(std::unique_lock<std::mutex>& lock);

  const TimePoint origin_;
  mutable std::mutex mutex_;
  TimePoint now_;                                  // guarded by mutex_
  SystemTime system_now_;                          // guarded by mutex_
  std::vector<std::shared_ptr<Sleeper>> sleepers_;  // guarded by mutex_
  std::vector<ThreadSleeper*> thread_sleepers_;     // guarded by mutex_; each lives in its thread's wait
  std::uint64_t next_thread_sleeper_ = 0;          // guarded by mutex_
  std::condition_variable thread_left_;            // a thread sleeper left thread_sleepers_
};

}  // namespace quillet::base
