// The logind forms against a logind of the test's own on a private bus, and
// the X screen saver under an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "quillet/app/host/power/power_hold.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/logind/logind_power_requests.hpp"
#include "quillet/platform/linux/logind/logind_screen_lock.hpp"
#include "quillet/platform/linux/logind/testing/fake_logind.hpp"
#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

// Last: Xlib's macros (None, Status…) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quillet::platform::logind {
namespace {

using namespace std::chrono_literals;
using testing::FakeLogind;
using testing::FakeLogindOptions;

constexpr const char* kNoX = ":9873";  // no server there: the X side does nothing
// The fake records a call as "Inhibit what|who|why|mode", so both lines must follow kInhibitWho
// and kInhibitWhy when those change.
const std::string kSleep = "Inhibit sleep|Quillet|Quillet: a remote session is active|block";
const std::string kIdle = "Inhibit idle|Quillet|Quillet: a remote session is active|block";

// Null when the start fails, with the failure already reported. Callers check it with ASSERT_TRUE,
// which can't be used in here because this function returns a value.
std::unique_ptr<FakeLogind> fake_logind(FakeLogindOptions options = {}) {
  auto fake = FakeLogind::start(std::move(options));
  EXPECT_TRUE(fake) << fake.error().chain_text();
  return fake ? std::move(*fake) : nullptr;
}

std::shared_ptr<LogindPowerRequests> requests_on(const FakeLogind& fake, std::string x_display = kNoX) {
  return std::make_shared<LogindPowerRequests>(LogindPlaces{fake.address(), std::move(x_display)});
}

TEST(LogindPowerRequests, HoldsBothInhibitorsUntilTheLastHolderLetsGo) {
  base::testing::LogCapture log{"info"};
  auto fake = fake_logind();
  ASSERT_TRUE(fake);
  host::power::PowerHold hold(requests_on(*fake));
  bool first = false, second = false;
  hold.hold(first, false);
  hold.hold(second, false);
  // The second hold must add no record: two holders, yet one Inhibit call for each kind.
  EXPECT_EQ(fake->records(), (std::vector<std::string>{kSleep, kIdle})) << "one request for both sessions";
  EXPECT_EQ(fake->open_inhibitors(), 2);
  hold.clear();
  // There is no event to wait for when the point is that no close happens, so a wrong one gets 50
  // ms to appear.
  std::this_thread::sleep_for(50ms);  // a close would show within this
  EXPECT_EQ(fake->open_inhibitors(), 2) << "a session still holds it";
  hold.clear();
  // The fake lowers its count before it records a close, so once both lines are there the count is
  // 0 without a further wait.
  EXPECT_TRUE(fake->wait_for("closed sleep"));
  EXPECT_TRUE(fake->wait_for("closed idle"));
  EXPECT_EQ(fake->open_inhibitors(), 0);
  EXPECT_EQ(log.lines_with("the display may turn off again").size(), 1u);
}

TEST(LogindPowerRequests, ARefusedInhibitorIsLoggedAndTheOtherStillHeld) {
  base::testing::LogCapture log{"info"};
  // Only "sleep" is denied; "idle" must still be requested and granted, which the count of 1 below
  // shows.
  auto fake = fake_logind({.deny = {"sleep"}});
  ASSERT_TRUE(fake);
  host::power::PowerHold hold(requests_on(*fake));
  bool held = false;
  hold.hold(held, true);
  const auto refused = log.lines_with("can't keep the computer awake (POWER_REQUEST_TYPE(1)): ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << refused[0];
  EXPECT_EQ(fake->open_inhibitors(), 1);
  hold.clear();
  EXPECT_TRUE(fake->wait_for("closed idle"));
}

TEST(LogindPowerRequests, WithoutABusTheRequestIsNotMadeAndSessionsGoOn) {
  base::testing::LogCapture log{"info"};
  host::power::PowerHold hold(std::make_shared<LogindPowerRequests>(
      LogindPlaces{"unix:path=/nonexistent/quillet-test-bus", kNoX}));
  bool held = false;
  hold.hold(held, false);
  // The session is marked as holding even though no request could be made, and its clear then logs
  // no "may turn off again", as the display was never kept on.
  EXPECT_TRUE(held);
  const auto warned = log.lines_with("can't create a power request: can't connect to the system bus");
  EXPECT_EQ(warned.size(), 1u);
  hold.clear();
  EXPECT_TRUE(log.lines_with("the display may turn off again").empty());
}

TEST(LogindScreenLock, LocksTheProcesssSessionElseSeat0sAndReadsLockedHint) {
  struct Case {
    const char* name;
    FakeLogindOptions options;
    const char* locked_session;
    bool lock_screen_shows;
  };
  // c1 is the session the fake gives for a process, c2 the one its seat0 shows at first. With
  // session_for_pid off the lookup fails with NoSessionForPID and the lock must go to c2; with
  // locked_after empty the Lock call succeeds but LockedHint stays false.
  const Case cases[] = {
      {"its own session", {}, "Lock c1", true},
      {"no session of its own: seat0's active one", {.session_for_pid = false}, "Lock c2", true},
      {"a locker that ignores the request", {.locked_after = std::nullopt}, "Lock c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = fake_logind(c.options);
    ASSERT_TRUE(fake);
    LogindScreenLock screen(fake->address());
    EXPECT_FALSE(screen.locked()) << "nothing asked yet";
    auto locked = screen.lock();
    ASSERT_TRUE(locked) << locked.error().chain_text();
    const auto records = fake->records();
    // A refused lookup is recorded too, so the fallback case also has two lines; property reads
    // leave none.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], fmt::format("GetSessionByPID {}", ::getpid()));
    EXPECT_EQ(records[1], c.locked_session);
    bool shown = false;
    // Lock returns before LockedHint turns true, so the hint is polled up to 40 times, 5 ms apart,
    // about 200 ms. The locker that ignores the request uses up all of it.
    for (int i = 0; i < 40 && !shown; ++i, std::this_thread::sleep_for(5ms)) shown = screen.locked();
    EXPECT_EQ(shown, c.lock_screen_shows);
  }
}

TEST(LogindScreenLock, ARefusedLockOrNoBusIsAnError) {
  auto fake = fake_logind({.deny = {"Lock"}});
  ASSERT_TRUE(fake);
  LogindScreenLock screen(fake->address());
  auto refused = screen.lock();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find("AccessDenied"), std::string::npos) << refused.error().chain_text();
  // A bus connection exists by now, but the refused request left no session path, so no hint is
  // read.
  EXPECT_FALSE(screen.locked());
  LogindScreenLock nowhere("unix:path=/nonexistent/quillet-test-bus");
  EXPECT_FALSE(nowhere.lock());
}

// The query is a round trip on this connection, so it sees the effect of requests sent on it
// earlier. The struct is Xlib's allocation, hence the state is copied out before XFree.
int saver_state(x11::Connection& x) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  XScreenSaverQueryInfo(x.display(), x.root(), info);
  const int state = info->state;
  XFree(info);
  return state;
}

// The held display request keeps the X server's saver (and blanking) from
// coming on after its timeout; cleared, it comes on again. The wake turns a
// saver that is on off.
TEST(LogindPowerRequests, TheDisplayRequestHoldsTheXScreenSaverOffAndTheWakeResetsIt) {
  auto xvfb = x11::testing::Xvfb::start("640x480x24");
  ASSERT_TRUE(xvfb) << xvfb.error().chain_text();
  auto fake = fake_logind();
  ASSERT_TRUE(fake);
  auto x = x11::Connection::open((*xvfb)->display_name());
  ASSERT_TRUE(x);
  // The timeout of 1 s keeps the test short; the 1300 ms sleep below has to outlast it.
  XSetScreenSaver(x->display(), 1, 0, DontPreferBlanking, AllowExposures);
  XForceScreenSaver(x->display(), ScreenSaverActive);
  XSync(x->display(), False);
  // Without a saver that is on here, the ScreenSaverOff after the hold would prove nothing.
  ASSERT_EQ(saver_state(*x), ScreenSaverOn);

  auto requests = requests_on(*fake, (*xvfb)->display_name());
  host::power::PowerHold hold(requests);
  bool held = false;
  hold.hold(held, false);
  EXPECT_EQ(saver_state(*x), ScreenSaverOff) << "the session's start woke the display";
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(saver_state(*x), ScreenSaverOff) << "past the 1 s timeout while held";
  hold.clear();
  bool on = false;
  // 60 tries 50 ms apart give about 3 s, well past the saver's 1 s timeout.
  for (int i = 0; i < 60 && !on; ++i, std::this_thread::sleep_for(50ms)) on = saver_state(*x) == ScreenSaverOn;
  EXPECT_TRUE(on) << "the saver comes on again once the request is cleared";
}

}  // namespace
}  // namespace quillet::platform::logind
