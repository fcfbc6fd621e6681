// Time as a dependency: code that waits or reads the time takes a Clock, so
// that tests drive it with ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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
};

// The process's real clock.
[[nodiscard]] Clock& system_clock();

// A clock that moves only when told to; sleepers wake as `advance` passes
// their deadlines, earliest deadline first. Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       SystemTime system_start = SystemTime{} + std::chrono::hours(24 * 365 * 54));

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTime system_now() const override;
  Awaitable<void> sleep_until(TimePoint deadline) override;

  void advance(Duration d);
  // Sleepers not yet woken.
  [[nodiscard]] std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  TimePoint now_;                                  // guarded by mutex_
  SystemTime system_now_;                          // guarded by mutex_
  std::vector<std::shared_ptr<Sleeper>> sleepers_;  // guarded by mutex_
};

}  // namespace quillet::base
