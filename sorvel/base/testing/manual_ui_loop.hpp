// A UI loop that tests drain by hand, with its timers on a ManualClock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "quillet/base/clock.hpp"
#include "sorvel/base/ui_loop.hpp"

namespace sorvel::base::testing {

class ManualUiLoop final : public UiLoop {
 public:
  explicit ManualUiLoop(quillet::base::ManualClock& clock) : clock_(clock) {}

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  void start_timer(int id, std::chrono::milliseconds period, std::function<void()> fn) override {
    timers_[id] = Timer{period, clock_.now() + period, std::move(fn)};
  }
  void stop_timer(int id) override { timers_.erase(id); }
  [[nodiscard]] bool timer_running(int id) const override { return timers_.contains(id); }
  void quit() override { quit_ = true; }

  // Runs everything posted so far, and what that posts in turn.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  // Moves the clock by `d`, firing each timer as its time comes, and drains.
  void advance(quillet::base::Duration d) {
    const auto until = clock_.now() + d;
    for (;;) {
      drain();
      int due_id = 0;
      std::optional<quillet::base::TimePoint> due;
      for (const auto& [id, t] : timers_) {
        if (t.next <= until && (!due || t.next < *due)) {
          due = t.next;
          due_id = id;
        }
      }
      if (!due) break;
      if (*due > clock_.now()) clock_.advance(*due - clock_.now());
      auto& t = timers_.at(due_id);
      t.next += t.period;
      auto fn = t.fn;  // the timer may stop itself
      fn();
    }
    if (until > clock_.now()) clock_.advance(until - clock_.now());
    drain();
  }
  [[nodiscard]] bool quit_called() const { return quit_; }
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

 private:
  struct Timer {
    std::chrono::milliseconds period;
    quillet::base::TimePoint next;
    std::function<void()> fn;
  };
  quillet::base::ManualClock& clock_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;  // guarded by mutex_
  std::map<int, Timer> timers_;               // UI thread only
  bool quit_ = false;
};

}  // namespace sorvel::base::testing
