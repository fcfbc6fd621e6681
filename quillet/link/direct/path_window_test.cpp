// The choice of the media path, driven tick by tick in virtual time.
#include "quillet/link/direct/path_window.hpp"

#include <gtest/gtest.h>

namespace quillet::link::direct {
namespace {

using namespace std::chrono_literals;

constexpr PathSwitch kToDirect{LaneSource::Direct, false};
constexpr PathSwitch kBackToRelay{LaneSource::Relay, false};
constexpr PathSwitch kLost{LaneSource::Relay, true};

struct FirstSwitch {
  base::Duration after;
  PathSwitch to;
};

// A switcher and the time, with the probe rhythm of the direct path task.
struct Drive {
  base::TimePoint now = base::TimePoint{} + 1h;
  PathSwitcher s;

  void echoes(LaneSource path, double rtt, int n = 1) {
    for (int i = 0; i < n; ++i) s.on_echo(path, rtt, now);
  }
  // Both windows get three samples and media moves to the direct path.
  void go_direct(double relay, double direct) {
    echoes(LaneSource::Relay, relay, 3);
    echoes(LaneSource::Direct, direct, 3);
    ASSERT_EQ(s.on_tick(now), kToDirect);
  }
  // Ticks every 250 ms for `span`, each after an echo on every path given;
  // the first switch and how long after the start it came.
  std::optional<FirstSwitch> run(base::Duration span, std::optional<double> relay, std::optional<double> direct) {
    const base::TimePoint start = now;
    for (; now - start <= span; now += 250ms) {
      if (relay) s.on_echo(LaneSource::Relay, *relay, now);
      if (direct) s.on_echo(LaneSource::Direct, *direct, now);
      if (auto to = s.on_tick(now)) return FirstSwitch{now - start, *to};
    }
    return std::nullopt;
  }
};

TEST(PathWindow, KeepsFortySamplesAndIsFreshForFourMinimaOrOneSecond) {
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  PathWindow w;
  EXPECT_FALSE(w.is_fresh(t0)) << "never sampled";
  w.push(400, t0);
  w.push(500, t0);
  EXPECT_EQ(w.min_rtt(), std::nullopt) << "two samples";
  EXPECT_TRUE(w.is_fresh(t0 + 999ms));
  EXPECT_FALSE(w.is_fresh(t0 + 1000ms)) << "1 s until a minimum exists";
  w.push(450, t0);
  EXPECT_EQ(w.min_rtt(), 400.0);
  EXPECT_TRUE(w.is_fresh(t0 + 1599ms));
  EXPECT_FALSE(w.is_fresh(t0 + 1600ms)) << "4 × 400 ms";

  for (int i = 0; i < 39; ++i) w.push(600, t0);
  EXPECT_EQ(w.size(), kWindowSamples);
  EXPECT_EQ(w.min_rtt(), 450.0) << "the oldest two are gone";
  w.push(600, t0);
  EXPECT_EQ(w.min_rtt(), 600.0);
  w.forget_last_sample();
  EXPECT_FALSE(w.is_fresh(t0)) << "stale until the next sample";
}

TEST(PathSwitcher, MovesToDirectFirstAtOnceWithThreeFreshSamplesWithinTwoMilliseconds) {
  struct Case {
    const char* name;
    std::optional<double> relay;
    std::optional<double> direct;
    std::optional<base::Duration> moves_after;
  };
  const Case cases[] = {
      {"within 2 ms of the relay", 20.0, 22.0, 500ms},  // the third tick brings the third sample
      {"more than 2 ms slower", 20.0, 22.5, std::nullopt},
      {"relay not measured", std::nullopt, 30.0, 500ms},
      {"no direct samples", 20.0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Drive d;
    const auto first = d.run(10s, c.relay, c.direct);
    if (!c.moves_after) {
      EXPECT_FALSE(first) << c.name;
      continue;
    }
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->after, *c.moves_after) << c.name;
    EXPECT_EQ(first->to, kToDirect) << c.name;
  }

  // A relay that went stale doesn't count against the direct path.
  Drive d;
  d.echoes(LaneSource::Relay, 5, 3);
  d.now += 1s;
  d.echoes(LaneSource::Direct, 50, 3);
  EXPECT_EQ(d.s.on_tick(d.now), kToDirect);
}

TEST(PathSwitcher, GoesBackToTheRelayAfterThreeSecondsAboveTheMargin) {
  struct Case {
    double relay;
    double direct;
    bool moves;
  };
  const Case cases[] = {
      {20, 25, false},  // 5 ms is the margin below 50 ms
      {20, 25.5, true},
      {80, 88, false},  // 10 % above 50 ms
      {80, 88.5, true},
  };
  for (const auto& c : cases) {
    Drive d;
    d.go_direct(c.relay, c.relay);
    // The fast samples leave the window.
    d.echoes(LaneSource::Direct, c.direct, kWindowSamples);
    const auto first = d.run(10s, c.relay, c.direct);
    const std::string name = fmt::format("relay {} direct {}", c.relay, c.direct);
    if (!c.moves) {
      EXPECT_FALSE(first) << name;
      continue;
    }
    ASSERT_TRUE(first) << name;
    EXPECT_EQ(first->after, 3s) << name;
    EXPECT_EQ(first->to, kBackToRelay) << name;
  }
}

TEST(PathSwitcher, AStaleDirectPathFallsBackLostAndMediaStaysOffItFiveSeconds) {
  struct Case {
    double direct;
    base::Duration stale_after;  // max(4 × min, 1 s), seen at the next tick
  };
  for (const auto& c : {Case{10, 1000ms}, Case{400, 1750ms}}) {
    Drive d;
    d.go_direct(c.direct, c.direct);
    const auto lost = d.run(10s, c.direct, std::nullopt);
    ASSERT_TRUE(lost) << c.direct;
    EXPECT_EQ(lost->after, c.stale_after) << c.direct;
    EXPECT_EQ(lost->to, kLost) << c.direct;

    // Fresh again at once, but held off for 5 s, then the 2 s of a later move.
    const auto back = d.run(20s, c.direct, c.direct);
    ASSERT_TRUE(back) << c.direct;
    EXPECT_EQ(back->after, 7s) << c.direct;
    EXPECT_EQ(back->to, kToDirect) << c.direct;
  }
}

TEST(PathSwitcher, AMediaFailureMovesToTheRelayLostWhateverThePath) {
  {
    Drive d;
    EXPECT_EQ(d.s.on_direct_failure(d.now), kLost) << "already on the relay: still a switch";
    EXPECT_EQ(d.s.media_path(), LaneSource::Relay);
  }
  Drive d;
  d.go_direct(20, 20);
  EXPECT_EQ(d.s.on_direct_failure(d.now), kLost);
  EXPECT_EQ(d.s.media_path(), LaneSource::Relay);
  EXPECT_FALSE(d.s.direct().is_fresh(d.now)) << "the direct window's last sample is forgotten";

  // Echoes resume at once; the hold-off and the 2 s of a later move remain.
  const auto back = d.run(20s, 20, 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->after, 7s);
  EXPECT_EQ(back->to, kToDirect);

  // A run of good ticks that breaks off starts its 2 s again.
  EXPECT_EQ(d.s.on_direct_failure(d.now), kLost);
  d.now += 5s;
  EXPECT_FALSE(d.run(1750ms, 20, 20)) << "out of the hold-off, but under 2 s";
  d.echoes(LaneSource::Direct, 30, kWindowSamples);
  EXPECT_FALSE(d.run(1s, 20, 30)) << "direct more than 2 ms slower";
  const auto again = d.run(5s, 20, 20);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->after, 2s);
}

}  // namespace
}  // namespace quillet::link::direct
