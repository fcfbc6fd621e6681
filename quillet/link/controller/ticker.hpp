// A periodic tick for the session's activities: the first comes at once,
// and ticks missed while the activity was busy are skipped rather than
// made up in a burst.
#pragma once

#include "quillet/base/clock.hpp"

namespace quillet::link::controller {

class Ticker {
 public:
  Ticker(base::Clock& clock, base::Duration period) : clock_(clock), period_(period), next_(clock.now()) {}

  // Waits for the next tick.
  [[nodiscard]] base::Awaitable<void> tick() {
    co_await clock_.sleep_until(next_);
    const auto now = clock_.now();
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

 private:
  base::Clock& clock_;
  base::Duration period_;
  base::TimePoint next_;
};

}  // namespace quillet::link::controller
