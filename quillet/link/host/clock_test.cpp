#include "quillet/link/host/clock.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "quillet/link/host/testing.hpp"

namespace quillet::link::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kResync =
    "input has been arriving late for 5s, the network path got slower: resynchronizing";

const base::TimePoint kStart = base::TimePoint{} + 1h;

// The controller's clock starts at `t0` and runs at our pace; `delay` is how
// much later than the fastest arrival an input comes.
struct ControllerClock {
  std::uint64_t t0;
  base::TimePoint started;
  [[nodiscard]] std::uint64_t at(base::TimePoint now, std::int64_t delay_us = 0) const {
    const auto since = std::chrono::duration_cast<microseconds>(now - started).count();
    return t0 + static_cast<std::uint64_t>(since) - static_cast<std::uint64_t>(delay_us);
  }
};

// On the limit and past it, for controller clocks anywhere in their range,
// a wrap past 2^64 included.
TEST(InputClock, TwoSecondsLateIsStillOnTime) {
  struct Case {
    std::uint64_t t0;
    std::int64_t delay_us;
    bool late;
  };
  for (const Case& c : {Case{5'000'000, 0, false}, Case{5'000'000, 2'000'000, false},
                        Case{5'000'000, 2'000'001, true}, Case{0, 2'000'001, true},
                        Case{(1ull << 63) + 5, 2'000'000, false}, Case{(1ull << 63) + 5, 2'000'001, true},
                        Case{kMax - 10, 2'000'000, false}, Case{kMax - 10, 2'000'001, true},
                        Case{1'000, 2'000'001, true}}) {
    InputClock clock(kStart);
    const ControllerClock ctl{c.t0, kStart + 1s};
    const auto now = kStart + 1s;
    EXPECT_FALSE(clock.observe(ctl.at(now), now)) << "the first input sets the reference";
    EXPECT_EQ(clock.observe(ctl.at(now, c.delay_us), now), c.late) << c.t0 << " " << c.delay_us;
  }
}

TEST(InputClock, AControllerClockThatWrapsIsNotLate) {
  InputClock clock(kStart);
  const ControllerClock ctl{kMax - 500'000, kStart};
  for (auto now = kStart; now < kStart + 2s; now += 10ms) {
    EXPECT_FALSE(clock.observe(ctl.at(now, 20'000), now)) << (now - kStart).count();
  }
}

// The controller's clock jumps back by 3 s: input is refused for 5 s, then
// the first late input after that resynchronises once and is let through,
// and later ones with the same delay are on time.
TEST(InputClock, AFiveSecondLateRunResynchronisesOnce) {
  testing::CapturedLog log;
  InputClock clock(kStart);
  const ControllerClock ctl{1'000'000, kStart};
  EXPECT_FALSE(clock.observe(ctl.at(kStart + 1s), kStart + 1s));
  const auto first_late = kStart + 2s;
  auto now = first_late;
  for (; now <= first_late + 5s; now += 100ms) {
    EXPECT_TRUE(clock.observe(ctl.at(now, 3'000'000), now)) << (now - first_late).count();
  }
  EXPECT_EQ(log.count(kResync), 0u);
  EXPECT_FALSE(clock.observe(ctl.at(now, 3'000'000), now)) << "resynchronised";
  EXPECT_EQ(log.count(kResync), 1u) << log.text();
  for (int i = 0; i < 20; ++i) {
    now += 100ms;
    EXPECT_FALSE(clock.observe(ctl.at(now, 3'000'000), now));
  }
  EXPECT_EQ(log.count(kResync), 1u);
}

TEST(InputClock, AnOnTimeInputRestartsTheLateRun) {
  testing::CapturedLog log;
  InputClock clock(kStart);
  const ControllerClock ctl{1'000'000, kStart};
  EXPECT_FALSE(clock.observe(ctl.at(kStart), kStart));
  const auto first_late = kStart + 1s;
  EXPECT_TRUE(clock.observe(ctl.at(first_late, 3'000'000), first_late));
  EXPECT_TRUE(clock.observe(ctl.at(first_late + 4s, 3'000'000), first_late + 4s));
  EXPECT_FALSE(clock.observe(ctl.at(first_late + 4500ms), first_late + 4500ms));
  // Late again: a new run, so still refused past the old run's 5 s.
  for (auto now = first_late + 4600ms; now <= first_late + 9600ms; now += 250ms) {
    EXPECT_TRUE(clock.observe(ctl.at(now, 3'000'000), now)) << (now - first_late).count();
  }
  EXPECT_EQ(log.count(kResync), 0u);
}

// An hour of input every 10 ms with up to 50 ms of jitter, from controller
// clocks 0.1 % faster and slower than ours.
TEST(InputClock, AControllerClockATenthOfAPercentOffIsNeverLate) {
  for (const double rate : {1.001, 0.999}) {
    InputClock clock(kStart);
    int late = 0;
    std::uint64_t k = 0;
    for (auto now = kStart; now < kStart + 1h; now += 10ms, ++k) {
      const auto local = std::chrono::duration_cast<microseconds>(now - kStart).count();
      const auto t = 7'000'000 + static_cast<std::uint64_t>(static_cast<double>(local) * rate);
      const auto jitter = (k * 7919) % 50'000;
      if (clock.observe(t - jitter, now)) ++late;
    }
    EXPECT_EQ(late, 0) << rate;
  }
}

}  // namespace
}  // namespace quillet::link::host
