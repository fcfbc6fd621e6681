// Sessions against a logind of the test's own: what seat0's active session
// reads as, the watch's wake-ups, and the session of a process.
#include "quillet/platform/linux/logind/sessions.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "quillet/platform/linux/logind/testing/fake_logind.hpp"

namespace quillet::platform::logind {
namespace {

using testing::FakeLogind;

// Only looks: the watch stays readable until it is drained. `ms` is the longest wait, so the 5 s
// default costs time just when no signal comes.
bool woken(const SessionWatch& w, int ms = 5000) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// One change can send several signals, and the watch's thread may take the
// later ones after a drain: drain until the watch has been quiet a while.
void settle(SessionWatch& w) {
  // A wake-up within 300 ms starts another round; one drain happens even when nothing is pending.
  do {
    w.drain();
  } while (woken(w, 300));
}

TEST(LogindSessions, ActiveSessionFollowsTheChangesAndWakesTheWatch) {
  auto fake = FakeLogind::start();
  ASSERT_TRUE(fake) << fake.error().chain_text();
  auto& f = **fake;
  auto bus = Bus::connect(f.address());
  ASSERT_TRUE(bus) << bus.error().chain_text();
  auto watch = SessionWatch::start(f.address());
  ASSERT_TRUE(watch) << watch.error().chain_text();

  // The fake already has c1, so its line changes it, while c5 is new; both send SessionNew, and
  // the user lines send nothing. The "-" means no display and reads back as an empty string.
  for (const char* line : {"user 65534 nobody /run/user/65534", "user 0 root /run/user/0",
                           "session c1 65534 x11 greeter :1 4321", "session c5 0 wayland user - 99"}) {
    ASSERT_TRUE(f.change(line)) << line;
  }
  EXPECT_TRUE(woken(**watch)) << "SessionNew";
  settle(**watch);
  // With a wait of 0 this asks for the state right now: the drains must have left nothing behind.
  EXPECT_FALSE(woken(**watch, 0));

  ASSERT_TRUE(f.change("activate c1"));
  EXPECT_TRUE(woken(**watch)) << "PropertiesChanged";
  settle(**watch);
  auto c1 = active_session(**bus);
  ASSERT_TRUE(c1) << c1.error().chain_text();
  // Comparing the whole struct also checks that `remote`, left at its default here, was read as
  // false.
  EXPECT_EQ(*c1, (SessionInfo{.id = "c1",
                              .type = "x11",
                              .session_class = "greeter",
                              .display = ":1",
                              .leader = 4321,
                              .uid = 65534,
                              .user_name = "nobody",
                              .runtime_path = "/run/user/65534"}));

  ASSERT_TRUE(f.change("activate c5"));
  EXPECT_TRUE(woken(**watch)) << "PropertiesChanged";
  settle(**watch);
  auto c5 = active_session(**bus);
  ASSERT_TRUE(c5 && *c5);
  EXPECT_EQ((*c5)->type, "wayland");
  EXPECT_EQ((*c5)->display, "");
  EXPECT_EQ((*c5)->user_name, "root");

  // Removing the active session also empties seat0's, so two signals go out and either can be the
  // one that wakes the watch.
  ASSERT_TRUE(f.change("remove c5"));
  EXPECT_TRUE(woken(**watch)) << "SessionRemoved";
  auto none = active_session(**bus);
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_FALSE(*none);

  // A missing id and an unknown verb must be errors, not changes that quietly do nothing.
  EXPECT_FALSE(f.change("activate"));
  EXPECT_FALSE(f.change("bogus c1"));
}

TEST(LogindSessions, SessionOfPidAsLogindAnswers) {
  auto fake = FakeLogind::start({.pid_session = "c2"});
  ASSERT_TRUE(fake) << fake.error().chain_text();
  auto bus = Bus::connect((*fake)->address());
  ASSERT_TRUE(bus) << bus.error().chain_text();
  ASSERT_TRUE((*fake)->change("pid 4242 c1"));
  EXPECT_EQ(session_of_pid(**bus, 4242).value(), "c1");
  // Only 4242 was given a session of its own; another pid gets the pid_session option, c2.
  EXPECT_EQ(session_of_pid(**bus, 7).value(), "c2");

  auto lost = FakeLogind::start({.session_for_pid = false});
  ASSERT_TRUE(lost) << lost.error().chain_text();
  auto lost_bus = Bus::connect((*lost)->address());
  ASSERT_TRUE(lost_bus);
  auto refused = session_of_pid(**lost_bus, 7);
  ASSERT_FALSE(refused);
  // The D-Bus error name must survive inside the error, since LogindScreenLock falls back to seat0
  // on this very name.
  const auto* name = refused.error().find<BusErrorName>();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->name, kNoSessionForPid);
}

}  // namespace
}  // namespace quillet::platform::logind
