/*
 * Checks the decisions of EndingCore without threads or a clock: the tests pass in the time points
 * themselves and compare the returned action, log lines and lock request. Controllers are joined
 * first, then a leave, a local input, an exit or the end of a wait is fed in. A wait is known by
 * the generation its leave returned, and handing that number back to wait_over stands for the wait
 * running out. An exit makes later leaves, local inputs and ended waits come to nothing.
 */
#include "quillet/app/host/ending/ending_core.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillet::host::ending {
namespace {

using namespace std::chrono_literals;
using Kind = EndAction::Kind;

// An hour past the clock's zero, so that the cases can place local use up to 30 s before t0 and
// still have a time point after zero.
const base::TimePoint t0 = base::TimePoint{} + 1h;
// The whole line when a leave finds recent local use; when local use cuts a pending wait short, "
// to reconnect" is added to it.
const std::string kLocalUse = "someone at the computer wants to use it, not waiting for the controller";

// A leave after a set-up, and what it decides.
TEST(EndingCore, LeavesEndAtOnceWaitOrReleasePrivacy) {
  // Each case starts from a new core with controllers 1 and 2 joined, runs `before`, then lets
  // `id` leave at t0. A `want` of {} means that nothing is to be done.
  struct Case {
    const char* name;
    std::function<void(EndingCore&)> before;  // controllers 1 and 2 have joined
    std::uint64_t id;
    bool graceful;
    EndAction want;
    bool local_use_line;
    bool waiting_after;
  };
  // Local use counts while it is less than 30 s old: at 29.9 s it replaces the wait with an
  // immediate decision, at 30.0 s the wait starts as usual. A time after the leave counts as
  // recent too. Generations start at 1 and grow with each wait, so a second broken link gets 2.
  const Case cases[] = {
      {"graceful and last", [](EndingCore& c) { (void)c.left(2, true, t0); }, 1, true, {Kind::EndNow}, false, false},
      {"graceful with another left", [](EndingCore&) {}, 1, true, {Kind::ReleasePrivacy}, false, false},
      {"graceful with another left while waiting",
       [](EndingCore& c) {
         // Controller 3 stays throughout. After 2 breaks off and 1 leaves gracefully someone is
         // still connected, so nothing is done and the wait for 2 goes on.
         c.joined(3);
         (void)c.left(2, false, t0);
       },
       1, true, {}, false, true},
      {"graceful and last while waiting", [](EndingCore& c) { (void)c.left(2, false, t0); }, 1, true,
       {Kind::EndNow}, false, false},
      {"broken link", [](EndingCore&) {}, 1, false, {Kind::GraceWait, 1}, false, true},
      {"broken link with others left, the second wait", [](EndingCore& c) { (void)c.left(2, false, t0); }, 1, false,
       {Kind::GraceWait, 2}, false, true},
      {"broken link, local use 29.9 s old",
       [](EndingCore& c) {
         (void)c.left(2, true, t0);
         (void)c.local_input(t0 - 29900ms);
       },
       1, false, {Kind::EndNow}, true, false},
      {"broken link, local use 29.9 s old, another left",
       [](EndingCore& c) { (void)c.local_input(t0 - 29900ms); }, 1, false, {Kind::ReleasePrivacy}, true, false},
      {"broken link, local use in the future",
       [](EndingCore& c) {
         (void)c.left(2, true, t0);
         (void)c.local_input(t0 + 5s);
       },
       1, false, {Kind::EndNow}, true, false},
      {"broken link, local use 30.0 s old",
       [](EndingCore& c) {
         (void)c.left(2, true, t0);
         (void)c.local_input(t0 - 30s);
       },
       1, false, {Kind::GraceWait, 1}, false, true},
      {"an unknown id", [](EndingCore&) {}, 9, true, {}, false, false},
      {"after the exit", [](EndingCore& c) { (void)c.exit(); }, 1, true, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndingCore core;
    core.joined(1);
    core.joined(2);
    c.before(core);
    const auto d = core.left(c.id, c.graceful, t0);
    EXPECT_EQ(d.action, c.want);
    if (c.local_use_line) {
      // The line carries the id of the controller whose leave was decided by local use.
      EXPECT_EQ(d.lines, (std::vector<Line>{{kLocalUse, c.id}}));
    } else {
      EXPECT_TRUE(d.lines.empty());
    }
    EXPECT_EQ(core.waiting(), c.waiting_after);
  }
}

// A wait's thread can't be called back, so a wait that was overtaken must be recognised by its
// generation and do nothing.
TEST(EndingCore, OnlyTheCurrentWaitActsWhenItRunsOut) {
  EndingCore core;
  core.joined(1);
  const auto first = core.left(1, false, t0).action.generation;
  core.joined(1);  // back within the grace: the wait finds it there
  EXPECT_EQ(core.wait_over(first).action, EndAction{Kind::ReleasePrivacy});
  EXPECT_EQ(core.wait_over(first).action, EndAction{}) << "acts once";

  const auto second = core.left(1, false, t0).action.generation;
  // Generations go up by one, so second - 1 is the first wait, which has already acted.
  EXPECT_EQ(core.wait_over(second - 1).action, EndAction{}) << "a stale wait";
  EXPECT_EQ(core.wait_over(second).action, EndAction{Kind::EndNow}) << "nobody came back";

  core.joined(2);
  // The exit that follows voids this wait, although its generation is still the latest.
  const auto third = core.left(2, false, t0).action.generation;
  (void)core.exit();
  EXPECT_EQ(core.wait_over(third).action, EndAction{}) << "nothing ends after the exit";
}

TEST(EndingCore, LocalUseIsNotedOrEndsAPendingWait) {
  EndingCore core;
  core.joined(1);
  EXPECT_EQ(core.local_input(t0).action, EndAction{}) << "without a wait it is only noted";
  // Noted use 40 s before the leave is too old to count, and stays noted.
  const auto wait = core.left(1, false, t0 + 40s).action;
  EXPECT_EQ(wait.kind, Kind::GraceWait);
  auto d = core.local_input(t0 + 41s);
  EXPECT_EQ(d.action, EndAction{Kind::EndNow});
  EXPECT_EQ(d.lines, (std::vector<Line>{{kLocalUse + " to reconnect", std::nullopt}}));
  EXPECT_EQ(core.wait_over(wait.generation).action, EndAction{}) << "the wait it ended does nothing";

  // The next leave, at t0 + 50 s, must start a wait for the check after it to mean anything. The
  // input at t0 + 41 s is only 9 s old by then, so the use that ended the earlier wait must not
  // count again.
  core.joined(1);
  core.joined(2);
  (void)core.left(1, false, t0 + 50s);
  EXPECT_EQ(core.local_input(t0 + 51s).action, EndAction{Kind::ReleasePrivacy}) << "another controller remains";
  (void)core.exit();
  EXPECT_EQ(core.local_input(t0 + 52s).action, EndAction{});
}

TEST(EndingCore, TheExitLocksOnlyUnderRemoteControlAndOnce) {
  EndingCore idle;
  EXPECT_FALSE(idle.exit().lock_screen);

  EndingCore controlled;
  controlled.joined(1);
  auto d = controlled.exit();
  EXPECT_TRUE(d.lock_screen);
  EXPECT_EQ(d.lines, (std::vector<Line>{{"stopping with a remote control going on", std::nullopt}}));
  EXPECT_FALSE(controlled.exit().lock_screen) << "twice";
  controlled.joined(2);
  EXPECT_EQ(controlled.active(), 2u) << "joins still count after the exit";

  // The only controller is gone here, so the lock request can come from nothing but the wait.
  EndingCore waiting;
  waiting.joined(1);
  (void)waiting.left(1, false, t0);
  EXPECT_TRUE(waiting.exit().lock_screen) << "a pending wait is remote control going on";
}

}  // namespace
}  // namespace quillet::host::ending
