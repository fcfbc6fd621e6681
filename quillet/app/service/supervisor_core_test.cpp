// The service's decisions on a made-up clock: restart delays, moves between
// sessions, which sessions get a host, and the stop.
#include "quillet/app/service/supervisor_core.hpp"

#include <gtest/gtest.h>

namespace quillet::service {
namespace {

using namespace std::chrono_literals;

const ConsoleSession kGreeter{.id = "c1", .type = "x11", .session_class = "greeter", .display = ":1"};
const ConsoleSession kUser{.id = "c2", .type = "x11", .session_class = "user", .display = ":2"};

// Plays the service's part around a core: it moves the clock by hand and answers each start with
// started().
struct Loop {
  base::TimePoint now{};
  // Built from now, so it has to be declared after it.
  SupervisorCore core{now};

  // One pass; a start asked for succeeds. Returns the session started in.
  std::optional<std::string> pass(const std::optional<ConsoleSession>& console, bool ended = false) {
    auto d = core.pass(now, console, ended);
    last = d;
    if (d.start_in) (void)core.started(now, *d.start_in);
    return d.start_in;
  }
  // The delay from a quick death to the next start, found by passing each
  // second.
  base::Duration restart_delay_after(base::Duration ran) {
    // Needs a running host, and leaves one running when it finds the restart, so calls can follow
    // one another. The clock moves in whole seconds, so a delay of 4 s is found in the fourth pass
    // after the death.
    now += ran;
    EXPECT_FALSE(pass(kGreeter, true));
    const base::TimePoint died = now;
    for (int i = 0; i < 100; ++i) {
      now += 1s;
      if (pass(kGreeter)) return now - died;
    }
    // No restart within 100 s; the value can't match an expected delay.
    return base::Duration::max();
  }
  SupervisorDecisions last;
};

TEST(SupervisorCoreTest, RestartDelaysFollowTheBackOff) {
  {
    Loop l;
    ASSERT_EQ(l.pass(kGreeter), "c1");
    std::vector<long> delays;
    for (int i = 0; i < 7; ++i) delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(l.restart_delay_after(500ms)).count());
    EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  }
  struct Case {
    const char* name;
    base::Duration long_run;
    long after_long, then;
  };
  // Three quick deaths use up the delays 1, 2 and 4 and leave 8. A 90 s run puts it back to 1, so
  // 1 and then 2 follow; a 60 s run isn't over the limit, so 8 and then 16 do.
  const Case cases[] = {
      {"a run over 60 s resets the back-off", 90s, 1, 2},
      {"exactly 60 s keeps it", 60s, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    ASSERT_TRUE(l.pass(kGreeter));
    for (int i = 0; i < 3; ++i) (void)l.restart_delay_after(100ms);  // back-off now 8
    EXPECT_EQ(l.restart_delay_after(c.long_run), std::chrono::seconds(c.after_long));
    EXPECT_EQ(l.restart_delay_after(0s), std::chrono::seconds(c.then));
  }
}

TEST(SupervisorCoreTest, TheDeathIsLoggedWithItsRunTime) {
  Loop l;
  ASSERT_TRUE(l.pass(kGreeter));
  l.now += 12500ms;
  auto d = l.core.pass(l.now, kGreeter, true);
  ASSERT_EQ(d.logs.size(), 1u);
  EXPECT_EQ(d.logs[0], (SupervisorLog{base::log::Level::warn, "the host exited after 12.5s", {{"session", "c1"}}}));
  // The first death puts the restart 1 s off, so this pass asks for none.
  EXPECT_FALSE(d.start_in);
  EXPECT_FALSE(d.stop_host);
}

TEST(SupervisorCoreTest, DurationsReadInTheirLargestUnit) {
  EXPECT_EQ(duration_text(90s), "90s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1500us), "1.5ms");
  EXPECT_EQ(duration_text(7us), "7µs");
  EXPECT_EQ(duration_text(3ns), "3ns");
  // Negative spans are clamped to zero.
  EXPECT_EQ(duration_text(-1s), "0ns");
}

TEST(SupervisorCoreTest, ASwitchStopsAndStartsInOnePass) {
  Loop l;
  ASSERT_EQ(l.pass(kGreeter), "c1");
  l.now += 3s;
  auto d = l.core.pass(l.now, kUser, false);
  EXPECT_TRUE(d.stop_host);
  // The move sets the restart time to now, so no back-off delays the new host.
  EXPECT_EQ(d.start_in, "c2");
  ASSERT_EQ(d.logs.size(), 1u);
  EXPECT_EQ(d.logs[0].text, "the console session changed, moving the host");
  EXPECT_EQ(d.logs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"from", "c1"}, {"to", "c2"}}));
  // A move leaves the back-off as it was.
  EXPECT_EQ(l.core.backoff_seconds(), 1u);
}

TEST(SupervisorCoreTest, SessionsWithoutAHostKeepTheRunningOne) {
  // Each session is tried twice: with no host, where none may start, and with one in c1, which has
  // to stay.
  const struct {
    const char* name;
    std::optional<ConsoleSession> console;
  } cases[] = {
      {"none", std::nullopt},
      {"wayland", ConsoleSession{.id = "c3", .type = "wayland", .session_class = "user"}},
      {"tty", ConsoleSession{.id = "c4", .type = "tty", .session_class = "user"}},
      {"remote", ConsoleSession{.id = "c5", .type = "x11", .session_class = "user", .remote = true, .display = ":9"}},
      {"no display", ConsoleSession{.id = "c6", .type = "x11", .session_class = "user"}},
      {"lock screen class", ConsoleSession{.id = "c7", .type = "x11", .session_class = "lock-screen", .display = ":0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop fresh;
    // The restart time is already reached, so it's the session alone that prevents a start.
    EXPECT_FALSE(fresh.pass(c.console));
    EXPECT_FALSE(fresh.core.host_session());
    Loop running;
    ASSERT_TRUE(running.pass(kGreeter));
    running.now += 5s;
    auto d = running.core.pass(running.now, c.console, false);
    EXPECT_FALSE(d.stop_host);
    EXPECT_FALSE(d.start_in);
    EXPECT_EQ(running.core.host_session(), "c1");
  }
}

TEST(SupervisorCoreTest, AWaylandSessionIsLoggedOncePerSession) {
  const ConsoleSession w1{.id = "c3", .type = "wayland", .session_class = "greeter"};
  const ConsoleSession w2{.id = "c4", .type = "wayland", .session_class = "user"};
  Loop l;
  std::vector<std::string> warned;
  // c3 is seen in nine passes and c4 in six, yet each may be logged once. No host ever runs here,
  // so no other lines mix in.
  for (const auto* s : {&w1, &w1, &w1, &w2, &w2}) {
    for (int i = 0; i < 3; ++i) {
      l.now += 1s;
      for (const auto& line : l.core.pass(l.now, *s, false).logs) warned.push_back(line.text);
    }
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "session c3 runs Wayland; Quillet hosts X11 sessions only, so it has no host",
                        "session c4 runs Wayland; Quillet hosts X11 sessions only, so it has no host"}));
}

TEST(SupervisorCoreTest, AFailedStartWaitsAndGrowsTheBackOff) {
  SupervisorCore core(base::TimePoint{});
  base::TimePoint now{};
  // Each round fails at the moment the start is asked for, so the waits are the back-off's own 1,
  // 2 and 4 s.
  for (const long expected : {1, 2, 4}) {
    auto d = core.pass(now, kGreeter, false);
    ASSERT_EQ(d.start_in, "c1");
    const SupervisorLog log = core.start_failed(now, "c1", base::Error("setuid").context("can't switch"));
    EXPECT_EQ(log, (SupervisorLog{base::log::Level::warn, "can't start the host: can't switch: setuid", {{"session", "c1"}}}));
    // 1 ms before the delay is over nothing starts; at exactly its end, the next round's first
    // pass does.
    EXPECT_FALSE(core.pass(now + std::chrono::seconds(expected) - 1ms, kGreeter, false).start_in);
    now += std::chrono::seconds(expected);
  }
}

TEST(SupervisorCoreTest, StopStopsOnlyARunningHost) {
  // Never given a host, so there is nothing to stop and nothing to log.
  SupervisorCore idle(base::TimePoint{});
  auto none = idle.stop();
  EXPECT_FALSE(none.stop_host);
  EXPECT_TRUE(none.logs.empty());

  Loop l;
  ASSERT_TRUE(l.pass(kUser));
  auto d = l.core.stop();
  // The core forgets its host here, so a second stop() would ask for nothing.
  EXPECT_TRUE(d.stop_host);
  ASSERT_EQ(d.logs.size(), 1u);
  EXPECT_EQ(d.logs[0].text, "stopping the host");
}

}  // namespace
}  // namespace quillet::service
