#include "tools/relay/lane_budget.hpp"

#include "tools/relay/server.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;

// Lanes of one session waiting from t0, what each may hold, and which of
// them the sweep cuts, oldest first.
TEST(LaneBudget, TheSweepCutsTheNewestStalledLanesBeyondTheBudgetAndNewLanesWaitForRoom) {
  const LaneBudgetLimits limits{3, 1000, 1s};
  const base::TimePoint t0{};
  const LaneKey mine{7, 1};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> waits;
    base::Duration waited;
    std::set<std::size_t> cut;
    bool admitted;  // a new lane, after the sweep
  };
  const Case cases[] = {
      {"nothing waits", {}, 0s, {}, true},
      {"short waits are no stall", {900, 900, 900, 900, 900}, 999ms, {}, true},
      {"stalled within the budget", {400, 599}, 1s, {}, true},
      {"stalled at the bytes", {400, 600}, 1s, {}, false},
      {"over the bytes", {400, 500, 200, 1}, 1s, {2}, false},
      {"over the lanes", {1, 1, 1, 1, 1}, 1h, {3, 4}, false},
      {"the oldest is kept whatever it holds", {5000, 1}, 1s, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneBudget budget(limits);
    std::set<std::size_t> cut;
    std::vector<LaneBudget::WaitId> ids;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      ids.push_back(budget.begin_wait(mine, c.waits[i], t0, [&cut, i] { cut.insert(i); }));
    }
    // Other sessions and the other direction of this one have budgets of
    // their own, which these stalled lanes fill.
    for (int i = 0; i < 2; ++i) {
      (void)budget.begin_wait({8, 1}, 500, t0, [] { ADD_FAILURE() << "another session's lane cut"; });
      (void)budget.begin_wait({7, 2}, 500, t0, [] { ADD_FAILURE() << "the other direction cut"; });
    }
    EXPECT_EQ(budget.sweep(t0 + c.waited), c.cut.size());
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(budget.admit(mine, t0 + c.waited), c.admitted);
    EXPECT_EQ(budget.sweep(t0 + c.waited), 0u) << "a lane is cut once";
    for (auto id : ids) budget.end_wait(mine, id);
    EXPECT_TRUE(budget.admit(mine, t0 + c.waited)) << "every wait ended";
  }
  LaneBudget off({0, 0, 0s});
  (void)off.begin_wait(mine, 1, t0, [] { ADD_FAILURE() << "cut with the budget off"; });
  EXPECT_TRUE(off.admit(mine, t0 + 1h));
  EXPECT_EQ(off.sweep(t0 + 1h), 0u);
}

// All lanes of one sender that wait long, over its sessions, each within
// its own budget, stalled or slow: beyond the sender's bound the sweep cuts
// the newest such lane of the session holding the most until they fit. A
// session with such lanes gets no new ones while they fill the bound; one
// without, which reads, and another sender always do. A session that alone
// carries lanes of its sender keeps them all: the bound is for the others.
TEST(LaneBudget, ASendersWaitingLanesTogetherLeaveTheRestToSessionsThatRead) {
  const LaneBudgetLimits limits{8, 1000, 1h, 1500, 1s};
  const base::TimePoint t0{}, later = t0 + 1s;
  using Lane = std::pair<std::size_t, std::size_t>;  // session, lane
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> sessions;
    std::set<Lane> cut;
    std::vector<bool> admitted;  // a new lane of each session, after the sweep
    bool reader = true;          // a session that reads carries lanes of the sender too
  };
  const Case cases[] = {
      {"within the bound", {{600, 300}, {500}}, {}, {true, true}},
      {"at the bound", {{600, 300}, {600}}, {}, {false, false}},
      {"the session holding the most gives up its newest", {{600, 300}, {500}, {200}}, {{0, 1}}, {true, true, true}},
      {"until they fit, its oldest too", {{700}, {700}, {700}}, {{0, 0}}, {true, true, true}},
      {"beside no other session, however much", {{700, 700, 700}}, {}, {true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneBudget budget(limits);
    std::set<Lane> cut;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      for (std::size_t j = 0; j < c.sessions[i].size(); ++j) {
        budget.lane_opened({10 + i, 1});
        (void)budget.begin_wait({10 + i, 1}, c.sessions[i][j], t0, [&cut, i, j] { cut.insert({i, j}); });
      }
    }
    if (c.reader) budget.lane_opened({99, 1});
    budget.lane_opened({10, 2});
    budget.lane_opened({11, 2});
    (void)budget.begin_wait({10, 2}, 900, t0, [] { ADD_FAILURE() << "another sender's lane cut"; });
    EXPECT_EQ(budget.sweep(later), c.cut.size());
    EXPECT_EQ(cut, c.cut);
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      EXPECT_EQ(budget.admit({10 + i, 1}, later), c.admitted[i]) << "session " << i;
    }
    EXPECT_TRUE(budget.admit({99, 1}, later)) << "a session that reads";
    EXPECT_TRUE(budget.admit({10, 2}, later)) << "another sender";
  }
}

// The sender's bound counts each waiting lane at what it holds as last told,
// not at the most its window could hold: three sessions copying to slow
// readers, each lane's window far below what it could have grown to, keep
// their lanes; once one of them holds past the bound, its session gives up
// its lane.
TEST(LaneBudget, ASendersBoundCountsWhatItsWaitingLanesHoldAsLastTold) {
  const LaneBudgetLimits limits{8, 1000, 1h, 1500, 1s};
  const base::TimePoint t0{}, later = t0 + 1s;
  LaneBudget budget(limits);
  std::vector<std::size_t> cut;
  std::vector<LaneBudget::WaitId> waits;
  for (std::size_t i = 0; i < 3; ++i) {
    budget.lane_opened({10 + i, 1});
    waits.push_back(budget.begin_wait({10 + i, 1}, 700, t0, [&cut, i] { cut.push_back(i); }));
    budget.holds({10 + i, 1}, waits[i], 200);
  }
  EXPECT_EQ(budget.sweep(later), 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(budget.admit({10 + i, 1}, later)) << "session " << i;
  budget.holds({11, 1}, waits[1], 1200);
  EXPECT_EQ(budget.sweep(later), 1u);
  EXPECT_EQ(cut, std::vector<std::size_t>{1});
  budget.holds({99, 1}, 7, 5000);  // no such wait: nothing
  EXPECT_EQ(budget.sweep(later), 0u);
}

// At the defaults: a host at its most (16 sessions), each copying 4 files
// toward a reader on a slow link, holds a lane's first window of each and
// keeps them all, beside a session that reads. Two of those readers that
// first took their lanes fast, so that the windows grew, then a trickle
// hold the most; only their lanes are cut, the newest first, until the
// host's lanes fit, and the rest of the host's window at the relay stays
// for the session that reads.
TEST(LaneBudget, AtItsDefaultsAHostAtItsMostKeepsItsSlowReadersLanesAndLosesOnlyThoseOfGrownWindows) {
  const LaneBudgetLimits limits;
  const auto window = relay_transport();
  // The stack hands the window back only once half of it is free.
  ASSERT_GE(window.receive_window / 2, limits.sender_held_bytes + (std::uint64_t{8} << 20))
      << "room for sessions that read";
  const base::TimePoint t0{}, later = t0 + limits.held_after;
  for (const std::size_t grown : {0, 2}) {
    SCOPED_TRACE(::testing::Message() << grown << " readers with grown windows");
    LaneBudget budget(limits);
    std::vector<std::pair<std::uint64_t, std::size_t>> cut;  // session, file
    for (std::uint64_t session = 1; session <= 16; ++session) {
      const LaneKey key{session, 1};
      const bool big = session > 16 - grown;
      for (std::size_t file = 0; file < 4; ++file) {
        budget.lane_opened(key);
        const auto held = big ? window.stream_receive_window_max : window.stream_receive_window;
        const auto id = budget.begin_wait(key, held, t0, [&cut, session, file] { cut.emplace_back(session, file); });
        budget.holds(key, id, held);
      }
    }
    budget.lane_opened({99, 1});  // the session that reads
    (void)budget.sweep(later);
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected =
        grown == 0 ? std::vector<std::pair<std::uint64_t, std::size_t>>{}
                   : std::vector<std::pair<std::uint64_t, std::size_t>>{{15, 3}, {16, 3}, {15, 2}};
    EXPECT_EQ(cut, expected);
    EXPECT_TRUE(budget.admit({99, 1}, later));
    EXPECT_EQ(budget.admit({1, 1}, later), grown == 0) << "an honest slow reader's next lane waits only while the bound is full";
  }
}

// A receiver on a slow link keeps its lanes waiting for as long as they
// last, yet takes bytes all along: none of them is stalled, whatever they
// hold within the sender's bound. Once it takes nothing for the stall time,
// they are.
TEST(LaneBudget, AReceiverThatKeepsTakingIsNeverStalledHoweverLongItsLanesWait) {
  const LaneBudgetLimits limits{2, 1 << 20, 5s, 1 << 20, 500ms};
  const base::TimePoint t0{};
  const LaneKey slow{7, 1, 2};
  LaneBudget budget(limits);
  std::set<int> cut;
  for (int i = 0; i < 6; ++i) (void)budget.begin_wait(slow, 900, t0, [&cut, i] { cut.insert(i); });
  EXPECT_EQ(budget.receivers(), std::vector<std::uint64_t>{2});
  std::uint64_t taken = 0;
  base::TimePoint now = t0;
  for (; now < t0 + 60s; now += 250ms) {
    budget.taken(2, taken += 100, now);
    EXPECT_EQ(budget.sweep(now), 0u);
    EXPECT_TRUE(budget.admit(slow, now));
  }
  // It stops taking: still live until the stall time has passed.
  budget.taken(2, taken, now + 4700ms);
  EXPECT_EQ(budget.sweep(now + 4700ms), 0u);
  EXPECT_TRUE(budget.admit(slow, now + 4700ms));
  EXPECT_EQ(budget.sweep(now + 5s), 4u);
  EXPECT_EQ(cut, (std::set<int>{2, 3, 4, 5}));
  EXPECT_FALSE(budget.admit(slow, now + 5s));
}

TEST(LaneBudget, ALanesWindowGrowsOnlyAsItIsRead) {
  constexpr std::uint64_t first = 256 << 10, max = 1 << 20;
  EXPECT_EQ(LaneBudget::window_bound(first, max, 9), first);
  EXPECT_EQ(LaneBudget::window_bound(first, max, 200 << 10), 400u << 10);
  EXPECT_EQ(LaneBudget::window_bound(first, max, 600 << 10), max);
  EXPECT_EQ(LaneBudget::window_bound(first, max, ~std::uint64_t{0}), max);
  EXPECT_EQ(LaneBudget::window_bound(first, 0, 1 << 30), first) << "a window that never grows";
}

}  // namespace
}  // namespace quillet::tools::relay

namespace quillet::tools::relay {
namespace {

// A receiver that takes nothing while the relay itself still holds bytes
// for it that its windows would take (the relay's thread or congestion
// window behind) is not stalled, however long that lasts; once what waits
// is held back by its windows alone, it is stalled after the usual wait.
TEST(LaneBudget, AReceiverIsNotStalledWhileTheRelayHoldsItsBytesUnsent) {
  const LaneBudgetLimits limits{1, 1000, 1s};
  const base::TimePoint t0{};
  const LaneKey mine{7, 1, 2};
  LaneBudget budget(limits);
  std::size_t cut = 0;
  for (int i = 0; i < 3; ++i) (void)budget.begin_wait(mine, 10, t0, [&cut] { ++cut; });
  budget.taken(2, 0, t0);
  for (auto at = t0; at <= t0 + 10s; at += 250ms) {
    budget.sending(2, at);
    budget.taken(2, 0, at);
    EXPECT_EQ(budget.sweep(at), 0u);
    EXPECT_TRUE(budget.admit(mine, at));
  }
  budget.sending(7, t0 + 10s);  // another receiver: no waits, nothing kept
  EXPECT_EQ(budget.sweep(t0 + 10s + 999ms), 0u);
  EXPECT_EQ(budget.sweep(t0 + 11s), 2u) << "held back by its windows alone for a second";
  EXPECT_EQ(cut, 2u);
  EXPECT_FALSE(budget.admit(mine, t0 + 11s));
}

}  // namespace
}  // namespace quillet::tools::relay
