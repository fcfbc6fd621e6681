/*
 * Feeds plan_round() made-up scans and times and checks the action it picks, with no display,
 * thread or real clock. Rounds keeps one manager's memory and the time; each round moves the time
 * on and then asks for a plan. The tests play the manager's part: after an action they call the
 * matching after_* function with the outcome they want, since the next plan depends on it.
 */
#include "quillet/app/host/virtual_display/plan.hpp"

#include <gtest/gtest.h>

namespace quillet::host::virtual_display {
namespace {

using namespace std::chrono_literals;

constexpr Wishes kPrivacy{.privacy = true, .virtual_display = true};
constexpr Wishes kSession{.privacy = false, .virtual_display = true};
constexpr Wishes kNobody{};
// Asks for everything besides the stop, so the stop has to win over both wishes.
constexpr Wishes kStop{.privacy = true, .virtual_display = true, .stop = true};

constexpr Plan kQuiet{Action::None, false};
constexpr Plan kPending{Action::None, true};
constexpr Plan act(Action a) { return {a, true}; }

// The rounds of one manager, with the scans a test gives.
struct Rounds {
  ManagerMemory m;
  base::TimePoint now{std::chrono::hours(1)};

  // The time moves before the decision, so `now` afterwards is the time of that round and is what
  // the after_* calls are given. The 500 ms default is shorter than the plan's waits.
  Plan round(const Wishes& w, const DisplayScan& scan, base::Duration later = 500ms) {
    now += later;
    return plan_round(m, w, scan, now);
  }
};

const DisplayScan kLocalOnly{.local_active = true, .local_targets = {"DP-1"}};
const DisplayScan kHeadless{};
const DisplayScan kEnabledHidden{.device_enabled = true};
const DisplayScan kVirtualAndLocal{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                                   .local_active = true, .local_targets = {"DP-1"}};
// DP-1 is still listed as a local target but no longer shows, as in privacy mode.
const DisplayScan kVirtualOnly{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                               .local_targets = {"DP-1"}};

TEST(Plan, PrivacyModeEnablesWaitsAppliesAndHolds) {
  Rounds r;
  EXPECT_EQ(r.round(kPrivacy, kLocalOnly), act(Action::Enable));
  after_enable(r.m, true, r.now);
  EXPECT_EQ(r.round(kPrivacy, kEnabledHidden), kPending) << "waiting for it to show up";
  EXPECT_EQ(r.round(kPrivacy, kVirtualAndLocal), act(Action::ApplyPrivacy));
  EXPECT_EQ(after_apply(r.m, {}), std::nullopt);
  EXPECT_EQ(r.round(kPrivacy, kVirtualOnly), kQuiet) << "steady";
  EXPECT_TRUE(r.m.privacy_applied);

  // Switched off: the virtual display goes first, the local displays come
  // back in the next round.
  EXPECT_EQ(r.round(kSession, kVirtualOnly), act(Action::Disable));
  after_disable(r.m, true, r.now);
  EXPECT_EQ(r.round(kSession, {.local_targets = {"DP-1"}}), act(Action::Restore));
  after_restore(r.m);
  EXPECT_EQ(r.round(kSession, kLocalOnly), kQuiet) << "a local display: no virtual display";
  EXPECT_EQ(r.round(kSession, kLocalOnly, 30s), kQuiet);
}

TEST(Plan, TheVirtualDisplayThatDoesntShowUpFailsPrivacyAfter15Seconds) {
  Rounds r;
  EXPECT_EQ(r.round(kPrivacy, kHeadless), act(Action::Enable));
  after_enable(r.m, true, r.now);
  // Exactly 15 s after the enable is still within the wait; 1 ms more isn't.
  EXPECT_EQ(r.round(kPrivacy, kEnabledHidden, 15s), kPending);
  EXPECT_EQ(r.round(kPrivacy, kEnabledHidden, 1ms), act(Action::ShowUpFailed));
}

TEST(Plan, PrivacyGivesUpAfterFourFailuresOrFiveUndoneApplications) {
  Rounds failing;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(failing.round(kPrivacy, kVirtualAndLocal), act(Action::ApplyPrivacy));
    EXPECT_EQ(after_apply(failing.m, base::fail("SetMonitor failed")), std::nullopt) << i;
  }
  // The fourth failure ends it, and the text returned is that of the last error, not the first.
  EXPECT_EQ(after_apply(failing.m, base::fail("BadAlloc")), "BadAlloc");

  Rounds undone;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(undone.round(kPrivacy, kVirtualAndLocal), act(Action::ApplyPrivacy));
    EXPECT_EQ(after_apply(undone.m, {}), std::nullopt) << i;
  }
  EXPECT_EQ(after_apply(undone.m, {}), "the local displays keep coming back");

  // A quiet round in between starts the count again.
  Rounds steady;
  for (int i = 1; i <= 6; ++i) {
    (void)after_apply(steady.m, {});
    after_quiet_round(steady.m);
  }
  // Without the resets this would be attempt 7; with them it is attempt 1.
  EXPECT_EQ(after_apply(steady.m, {}), std::nullopt);
}

TEST(Plan, AHeadlessComputerGetsTheVirtualDisplayUntilAMonitorIsBack) {
  Rounds r;
  EXPECT_EQ(r.round(kSession, kHeadless), act(Action::Enable));
  after_enable(r.m, true, r.now);
  const DisplayScan virtual_alone{.device_enabled = true, .virtual_available = true, .virtual_active = true};
  EXPECT_EQ(r.round(kSession, virtual_alone), kQuiet);
  // A monitor plugged in and shown: 2 s later the virtual display goes.
  EXPECT_EQ(r.round(kSession, kVirtualAndLocal), kQuiet);
  // The local display was first seen active a round ago: 1 s isn't enough, 2 s is. DP-1 isn't in
  // the baseline either, but an active local display is judged first.
  EXPECT_EQ(r.round(kSession, kVirtualAndLocal, 1s), kQuiet);
  EXPECT_EQ(r.round(kSession, kVirtualAndLocal, 1s), act(Action::Disable));
  // Its disable fails: tried again 2 s later.
  after_disable(r.m, false, r.now);
  // The retry time is 2 s after the failure: 1 s in, the round is pending, and at 2 s it is due.
  EXPECT_EQ(r.round(kSession, kVirtualAndLocal, 1s), kPending);
  EXPECT_EQ(r.round(kSession, kVirtualAndLocal, 1s), act(Action::Disable));
  after_disable(r.m, true, r.now);
  EXPECT_EQ(r.round(kSession, kLocalOnly), kQuiet);

  // Nobody left for 30 s: disabled.
  Rounds idle;
  EXPECT_EQ(idle.round(kSession, kHeadless), act(Action::Enable));
  after_enable(idle.m, true, idle.now);
  EXPECT_EQ(idle.round(kSession, virtual_alone), kQuiet);
  // The disable comes in the first round without the wish; the plan keeps no timer for it.
  EXPECT_EQ(idle.round(kNobody, virtual_alone), act(Action::Disable));
}

TEST(Plan, ANewLocalDisplayDisablesItAndHoldsOffEightSeconds) {
  Rounds r;
  // The enable round also records DP-1 as the baseline, so only HDMI-1 is new later.
  EXPECT_EQ(r.round(kSession, {.local_targets = {"DP-1"}}), act(Action::Enable)) << "DP-1 is off";
  after_enable(r.m, true, r.now);
  const DisplayScan before{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                           .local_targets = {"DP-1"}};
  const DisplayScan plugged{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                            .local_targets = {"DP-1", "HDMI-1"}};
  EXPECT_EQ(r.round(kSession, before), kQuiet);
  EXPECT_EQ(r.round(kSession, plugged), kQuiet);
  // HDMI-1 was first seen a round earlier, so its 2 s are up; the 8 s of hold-off count from this
  // round.
  EXPECT_EQ(r.round(kSession, plugged, 2s), act(Action::Disable));
  after_disable(r.m, true, r.now);
  const DisplayScan off{.local_targets = {"DP-1", "HDMI-1"}};
  EXPECT_EQ(r.round(kSession, off, 7s), kQuiet) << "held off";
  EXPECT_EQ(r.round(kSession, off, 1s), act(Action::Enable)) << "8 s later, still nothing shows";
}

TEST(Plan, AnUnpluggedMonitorLeftOnIsGivenTwoSecondsThenOnlyOursShows) {
  Rounds r;
  const DisplayScan unplugged{.unplugged_active = true};
  EXPECT_EQ(r.round(kSession, unplugged), kQuiet);
  EXPECT_EQ(r.round(kSession, unplugged, 1s), kQuiet);
  EXPECT_EQ(r.round(kSession, unplugged, 1s), act(Action::Enable));
  after_enable(r.m, true, r.now);
  const DisplayScan both{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                         .unplugged_active = true};
  EXPECT_EQ(r.round(kSession, both), act(Action::UnpluggedFix));
  after_unplugged_fix(r.m, r.now);
  // Only the fix is ruled out here, 1 s after the last one; the 4 s that follow make the 5 s gap.
  EXPECT_NE(r.round(kSession, both, 1s).action, Action::UnpluggedFix);
  EXPECT_EQ(r.round(kSession, both, 4s), act(Action::UnpluggedFix)) << "5 s after the last";
}

TEST(Plan, AStoppingManagerDisablesThenRestores) {
  Rounds r;
  // Stands for privacy mode applied in earlier rounds, which the stop has to undo.
  r.m.privacy_applied = true;
  EXPECT_EQ(r.round(kStop, kVirtualOnly), act(Action::Disable));
  after_disable(r.m, true, r.now);
  EXPECT_EQ(r.round(kStop, {.local_targets = {"DP-1"}}), act(Action::Restore));
  after_restore(r.m);
  EXPECT_EQ(r.round(kStop, kLocalOnly), kQuiet);
}

}  // namespace
}  // namespace quillet::host::virtual_display
