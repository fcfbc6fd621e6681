/*
 * Drives the manager's record by hand, with a manual clock, switchable availability and
 * permission, and a thread starter that starts nothing. The tests play both sides: they call the
 * session methods and then the manager thread's own, such as end_round and wait_wake. They cover
 * the order of the status codes, the shared switch-off, the hold and idle times to the second, a
 * thread that can't start, and waking and shutdown. Time moves only through `advance`, so limits
 * of 30, 90 and 5 seconds are checked without waiting for them.
 */
#include "quillet/app/host/virtual_display/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host::virtual_display {
namespace {

using namespace std::chrono_literals;
using proto::PrivacyState;

// The clock and the flags are declared before the manager that uses them, so they are built
// earlier and destroyed later. The callbacks hold `this`, so a fixture must stay where it was
// made. The receiver subscribes before any session registers and sees versions from 0.
struct Fixture {
  base::ManualClock clock;
  std::atomic<bool> available{true};
  std::atomic<bool> allowed{true};
  std::atomic<int> starts{0};
  bool refuse_thread = false;
  std::shared_ptr<VirtualDisplayManager> m = std::make_shared<VirtualDisplayManager>(ManagerParts{
      .clock = &clock,
      .availability = [this] { return available.load(); },
      .privacy_allowed = [this] { return allowed.load(); },
      // A thread that never ends by itself: the manager stays running.
      .start_thread = [this](std::shared_ptr<VirtualDisplayManager>) -> base::Result<void> {
        if (refuse_thread) return base::fail("Resource temporarily unavailable");
        ++starts;
        return {};
      },
  });
  boost::asio::io_context io;
  base::WatchReceiver<PrivacyStatus> status = m->watch_status(io.get_executor());

  PrivacyState state() const { return m->privacy().state; }
};

TEST(VirtualDisplayState, CodesFollowTheTableAndWatchersWakeOnlyOnAChange) {
  Fixture f;
  f.available = false;
  f.m->register_session(1);
  f.m->set_privacy_mode(1, true);
  EXPECT_EQ(f.state(), PrivacyState::Unavailable);
  EXPECT_TRUE(f.m->snapshot().requesters.empty()) << "ignored while unavailable";
  // The manager starts out as Unavailable, so this registration published an equal value.
  EXPECT_EQ(f.status.version(), 0u) << "unchanged: no wake";
  EXPECT_EQ(f.starts, 0) << "no manager without the virtual display";

  f.available = true;
  f.allowed = false;
  // The flags alone change nothing; a call that looks at them is needed. Registering session 1
  // again adds no second entry, but it refreshes the availability, starts the manager and
  // publishes.
  f.m->register_session(1);
  EXPECT_EQ(f.state(), PrivacyState::NotAllowed);
  EXPECT_EQ(f.starts, 1);
  f.m->set_privacy_mode(1, true);
  EXPECT_EQ(f.state(), PrivacyState::NotAllowed) << "the setting forbids it";
  EXPECT_TRUE(f.m->snapshot().requesters.empty());

  f.allowed = true;
  // Session 2 is here to make the manager publish again under the new setting.
  f.m->register_session(2);
  EXPECT_EQ(f.state(), PrivacyState::Off);
  f.m->set_privacy_mode(1, true);
  EXPECT_EQ(f.state(), PrivacyState::Starting);
  const auto version = f.status.version();
  // The local displays are off, but the round wasn't quiet, so privacy mode doesn't count as on
  // yet.
  f.m->end_round(false, true);
  EXPECT_EQ(f.state(), PrivacyState::Starting) << "a busy round";
  EXPECT_EQ(f.status.version(), version);
  f.m->end_round(true, true);
  EXPECT_EQ(f.state(), PrivacyState::On);
  f.m->clear_privacy_requests("the virtual display didn't show up");
  EXPECT_EQ(f.m->privacy(), (PrivacyStatus{PrivacyState::Failed, "the virtual display didn't show up"}));
  f.m->register_session(3);
  EXPECT_EQ(f.state(), PrivacyState::Failed) << "a registration keeps the last error";
  f.m->set_privacy_mode(2, true);
  EXPECT_EQ(f.state(), PrivacyState::Starting) << "a new request clears the failure";
  // Session 3 never asked for privacy mode, yet its switch-off drops session 2's request.
  f.m->set_privacy_mode(3, false);
  EXPECT_EQ(f.state(), PrivacyState::Off);
  EXPECT_EQ(f.starts, 1) << "one manager thread";
}

TEST(VirtualDisplayState, AnyControllersSwitchOffEndsPrivacyForAll) {
  Fixture f;
  f.m->register_session(1);
  f.m->register_session(2);
  f.m->set_privacy_mode(1, true);
  f.m->set_privacy_mode(2, true);
  EXPECT_EQ(f.m->snapshot().requesters, (std::set<std::uint64_t>{1, 2}));
  // Session 2's request goes too, and no hold starts, as one would if the requesters had left.
  f.m->set_privacy_mode(1, false);
  EXPECT_TRUE(f.m->snapshot().requesters.empty());
  EXPECT_FALSE(f.m->privacy_wanted());
  // Not registered: ignored.
  f.m->set_privacy_mode(9, true);
  EXPECT_FALSE(f.m->privacy_wanted());
}

TEST(VirtualDisplayState, TheLastRequesterLeavingHoldsPrivacyFor90Seconds) {
  Fixture f;
  f.m->register_session(1);
  f.m->register_session(2);
  f.m->set_privacy_mode(1, true);
  f.m->unregister_session(2);
  EXPECT_FALSE(f.m->snapshot().privacy_hold) << "not a requester";
  // The manual clock stands still between calls, so the hold and the idle time can be compared
  // exactly.
  const auto t0 = f.clock.now();
  f.m->unregister_session(1);
  auto s = f.m->snapshot();
  EXPECT_EQ(s.privacy_hold, t0 + 90s);
  EXPECT_EQ(s.idle_since, t0);
  EXPECT_TRUE(f.m->privacy_wanted());
  EXPECT_TRUE(f.m->read_wishes().virtual_display) << "30 s of idle time";

  // A reconnecting controller's request keeps it without a gap.
  f.clock.advance(60s);
  // At t0+60 s the idle time is over, while the hold has 30 s left. Registering leaves the hold
  // alone; it is the request that replaces it.
  f.m->register_session(3);
  f.m->set_privacy_mode(3, true);
  EXPECT_FALSE(f.m->snapshot().privacy_hold);
  EXPECT_TRUE(f.m->privacy_wanted());
  // Starts a new hold at t0+60 s, which ends at t0+150 s. The next two steps look at t0+149 s,
  // still held, and at t0+150 s, over; the idle time already ended at t0+90 s.
  f.m->unregister_session(3);
  f.clock.advance(89s);
  EXPECT_TRUE(f.m->privacy_wanted());
  EXPECT_FALSE(f.m->read_wishes().virtual_display) << "idle for more than 30 s";
  f.clock.advance(1s);
  EXPECT_FALSE(f.m->privacy_wanted()) << "the hold is over";

  // The end of the remote control ends a hold at once, but not a request.
  base::testing::LogCapture log;
  f.m->register_session(4);
  f.m->set_privacy_mode(4, true);
  // Session 4 is still a requester, so this call returns early and logs nothing, which is why one
  // line is expected at the end.
  f.m->end_privacy_with_remote_control();
  EXPECT_TRUE(f.m->privacy_wanted());
  f.m->unregister_session(4);
  // Session 4's leaving has just started a hold, and this ends it without the clock moving.
  f.m->end_privacy_with_remote_control();
  EXPECT_FALSE(f.m->privacy_wanted());
  EXPECT_EQ(log.lines_with("privacy mode ends with the remote control").size(), 1u);
}

TEST(VirtualDisplayState, AThreadThatCantStartIsAWarningAndTheRegistrationStays) {
  base::testing::LogCapture log;
  Fixture f;
  f.refuse_thread = true;
  f.m->register_session(1);
  EXPECT_EQ(log.lines_with("can't start the virtual display manager: Resource temporarily unavailable").size(), 1u);
  const auto s = f.m->snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.registered, (std::set<std::uint64_t>{1}));
  // The failed start isn't stored as a privacy failure, so the status is Off, not Failed.
  EXPECT_EQ(f.state(), PrivacyState::Off);
}

TEST(VirtualDisplayState, WaitsEndOnANotificationAndShutdownGivesUpAfterFiveSeconds) {
  Fixture f;
  f.m->register_session(1);  // running, with a thread that never answers
  // Returns without sleeping and uses up the notification, so that the next wait really blocks.
  f.m->wait_wake(30s);       // the registration's notification is pending
  std::thread waiter([&] { f.m->wait_wake(30s); });
  while (f.clock.sleepers() == 0) std::this_thread::yield();
  // The clock hasn't moved, so the waiter can only return through this notification; if it were
  // lost, the join would hang.
  f.m->set_privacy_mode(1, true);
  waiter.join();

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    f.m->shutdown();
    returned = true;
  });
  while (f.clock.sleepers() == 0) std::this_thread::yield();
  // 4.9 s is just short of the limit, so shutdown must still be waiting; the next 100 ms complete
  // the 5 s.
  f.clock.advance(4900ms);
  EXPECT_FALSE(returned);
  f.clock.advance(100ms);
  stopper.join();
  // Giving up doesn't withdraw the stop: a manager that looks later still finds it.
  EXPECT_TRUE(f.m->snapshot().stop);
  EXPECT_TRUE(f.m->read_wishes().stop);
}

}  // namespace
}  // namespace quillet::host::virtual_display
