// The controller's clock seen from the host: whether input arrives so late
// that injecting it would do harm, and when the controller was last heard.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "quillet/base/clock.hpp"

namespace quillet::link::host {

// Input later than this, measured against the fastest recent arrival, is late.
inline constexpr std::int64_t kLateInputUs = 2'000'000;
// After late input for this long, the slower path becomes the reference.
inline constexpr base::Duration kLateRunLimit = std::chrono::seconds(5);

// Maps the controller's microsecond timestamps onto the host's clock. One per
// session; the message and the datagram paths share it behind a mutex.
//
// The reference offset (local minus controller time) follows the fastest
// arrival and may rise by 1 us per 1,000 us between observations, which
// absorbs a controller clock up to 0.1 % slower than ours. Offsets are
// differences of unsigned 64-bit values taken modulo 2^64, so controller
// times beyond INT64_MAX work like any other.
class InputClock {
 public:
  explicit InputClock(base::TimePoint now) : epoch_(now) {}

  // Whether input stamped `t_us` that arrives at `now` is late and must not
  // be injected. Pings are observed too, to keep the reference current.
  [[nodiscard]] bool observe(std::uint64_t t_us, base::TimePoint now);

 private:
  base::TimePoint epoch_;
  std::uint64_t base_offset_us_ = 0;  // meaningful once last_observed_ is set
  std::optional<base::TimePoint> last_observed_;
  std::optional<base::TimePoint> late_since_;  // start of the current run of late input
};

// When the controller was last heard from: written by the session's receive
// loop, read by the desktop session's liveness check.
class LastHeard {
 public:
  explicit LastHeard(base::TimePoint now) : at_(now) {}
  void set(base::TimePoint now) {
    std::lock_guard lock(mutex_);
    at_ = now;
  }
  [[nodiscard]] base::TimePoint get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  base::TimePoint at_;  // guarded by mutex_
};

// Records that a valid message or datagram came from the controller now.
inline void note_controller_alive(LastHeard& last_heard, const base::Clock& clock = base::system_clock()) {
  last_heard.set(clock.now());
}

}  // namespace quillet::link::host
