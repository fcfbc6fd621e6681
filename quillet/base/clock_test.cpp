// Timed waits of plain threads on the manual clock: nothing here waits for
// real time to pass, except the one check of the system clock.
#include "quillet/base/clock.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::base {
namespace {

using namespace std::chrono_literals;

// Spins (no sleeping) until `n` sleepers are registered; false after a
// generous bound, so that a thread which never waits fails the test.
bool until_sleepers(const ManualClock& clock, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() != n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ClockThreads, TimedWaitEndsWhenTheClockPassesItsDeadlineNotBefore) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::mutex mutex;
  ClockCondition cond(clock);
  std::atomic<bool> done{false};
  std::cv_status status{};
  TimePoint woke_at{};
  std::jthread waiter([&] {
    std::unique_lock lock(mutex);
    status = cond.wait_until(lock, start + 5s);
    woke_at = clock.now();
    done = true;
  });
  ASSERT_TRUE(until_sleepers(clock, 1));
  clock.advance(4999ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(done);
  clock.advance(1ms);  // exactly at the deadline
  waiter.join();
  EXPECT_EQ(status, std::cv_status::timeout);
  EXPECT_EQ(woke_at, start + 5s);
  EXPECT_EQ(clock.sleepers(), 0u);

  // A deadline already passed doesn't wait at all.
  std::unique_lock lock(mutex);
  EXPECT_EQ(cond.wait_until(lock, clock.now()), std::cv_status::timeout);
  clock.sleep_thread_until(start);
}

TEST(ClockThreads, NotifyWakesAWaiterBeforeItsDeadline) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::mutex mutex;
  ClockCondition cond(clock);
  bool ready = false;  // guarded by mutex
  bool got = false;
  std::jthread waiter([&] {
    std::unique_lock lock(mutex);
    got = cond.wait_for(lock, 1h, [&] { return ready; });
  });
  ASSERT_TRUE(until_sleepers(clock, 1));
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  cond.notify_one();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ClockThreads, NotifyWithThePredicateStillFalseKeepsTheDeadline) {
  ManualClock clock;
  std::mutex mutex;
  ClockCondition cond(clock);
  bool got = true;
  std::jthread waiter([&] {
    std::unique_lock lock(mutex);
    got = cond.wait_for(lock, 10s, [] { return false; });
  });
  ASSERT_TRUE(until_sleepers(clock, 1));
  cond.notify_all();
  clock.advance(9s);
  ASSERT_TRUE(until_sleepers(clock, 1));
  clock.advance(1s);
  waiter.join();
  EXPECT_FALSE(got);
}

// Threads sharing one lock and one condition wake in deadline order when one
// step of the clock passes all their deadlines, as they would in real time.
TEST(ClockThreads, SeveralWaitersWakeEarliestDeadlineFirst) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::mutex mutex;
  ClockCondition cond(clock);
  std::vector<int> woke;  // guarded by mutex
  std::vector<std::jthread> threads;
  const std::pair<int, Duration> waits[] = {{1, 3s}, {2, 1s}, {3, 2s}, {4, 2500ms}};
  for (auto [id, after] : waits) {
    threads.emplace_back([&, id, after] {
      std::unique_lock lock(mutex);
      while (cond.wait_until(lock, start + after) != std::cv_status::timeout) {
      }
      woke.push_back(id);
    });
  }
  ASSERT_TRUE(until_sleepers(clock, 4));
  clock.advance(2s);
  {
    // Each thread woken has left its wait, holding the lock, before advance returns.
    std::lock_guard lock(mutex);
    EXPECT_EQ(woke, (std::vector<int>{2, 3}));
  }
  // The others saw a spurious wake-up (one condition for all) and wait again.
  ASSERT_TRUE(until_sleepers(clock, 2));
  clock.advance(1h);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke, (std::vector<int>{2, 3, 4, 1}));
}

// A thread pacing itself on deadlines (as a capture thread does) runs one
// round per period of manual time.
TEST(ClockThreads, SleepingThreadKeepsItsCadenceOnTheManualClock) {
  ManualClock clock;
  std::atomic<int> rounds{0};
  std::jthread paced([&] {
    TimePoint next = clock.now();
    for (int i = 0; i < 5; ++i) {
      next += 100ms;
      clock.sleep_thread_until(next);
      ++rounds;
    }
  });
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(until_sleepers(clock, 1));
    EXPECT_EQ(rounds, i - 1);
    clock.advance(100ms);
  }
  paced.join();
  EXPECT_EQ(rounds, 5);
}

TEST(ClockThreads, SystemClockSleepsInRealTime) {
  const auto before = std::chrono::steady_clock::now();
  system_clock().sleep_thread_for(2ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

}  // namespace
}  // namespace quillet::base
