/*
 * Runs the module on real threads but a manual clock, so that waits of 30 s take next to no time.
 * HeldThreads queues what the module asks to start, and a test decides when those bodies run and
 * when the clock moves. The fake lock and the privacy callback append to one event list, which
 * shows both what happened and in which order; the captured log shows the rest. The last test
 * checks the virtual display's side of the privacy release.
 */
#include "quillet/app/host/ending/ending_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "quillet/app/host/virtual_display/state.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host::ending {
namespace {

using namespace std::chrono_literals;

// Threads started only when the test says so, so that it can move the
// manual clock while they sleep on it.
class HeldThreads final : public ThreadSpawner {
 public:
  base::Result<void> spawn(std::string name, std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    // Refused before anything is queued, so the body is lost as it is when the system has no
    // thread to give.
    if (refuse) return base::fail("Resource temporarily unavailable");
    EXPECT_EQ(name, "quillet-session-end");
    queued_.push_back(std::move(body));
    return {};
  }
  // Starts what was asked so far; their threads are joined by `finish`.
  void start() {
    std::lock_guard lock(mutex_);
    for (auto& body : queued_) {
      // Counted before the thread exists: were it counted inside the thread, `finish` could see 0
      // and take work that hasn't begun for work that is done.
      ++running_;
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        --running_;
      });
    }
    queued_.clear();
  }
  // Runs every thread, and those they start, to its end, moving the clock
  // to each sleeper's deadline.
  void finish(base::ManualClock& clock) {
    // A body may ask for another thread, as a wait that runs out asks for the end. So the queue is
    // looked at again once nothing runs, and the loop stops only when it is empty too.
    for (;;) {
      start();
      while (running_ > 0) {
        // The clock jumps exactly to the next deadline and no further, so the times that the tests
        // measure come out exact.
        if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) {
          clock.advance(*next - clock.now());
        } else {
          // A thread is running but not asleep on the clock yet, so it gets a millisecond of real
          // time to get there or to finish.
          std::this_thread::sleep_for(1ms);
        }
      }
      std::lock_guard lock(mutex_);
      if (queued_.empty()) break;
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Waits until `n` threads sleep on the clock.
  static void until_sleeping(base::ManualClock& clock, std::size_t n) {
    // Up to about 5 s of real time. A test must wait for the sleeper before it moves the clock, or
    // the thread would take its deadline from the later time.
    for (int i = 0; i < 5000 && clock.sleepers() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(clock.sleepers(), n);
  }
  ~HeldThreads() override {
    // Joins what a test left behind when it stopped early, since a joinable std::thread must not
    // be destroyed.
    for (auto& t : threads_) t.join();
  }
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queued_;  // guarded by mutex_
  std::vector<std::thread> threads_;
  std::atomic<int> running_ = 0;
};

// What the module did, in order. The mutex is needed because the module's threads add events while
// the test reads them.
struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the list and leaves it empty, so each check sees just the events since the last
    // one.
    return std::exchange(list, {});
  }
};

// A lock screen that shows up `after` the lock, or never; or a refused lock.
class FakeLock final : public ScreenLock {
 public:
  FakeLock(base::ManualClock& clock, Events& events) : clock_(clock), events_(events) {}
  base::Result<void> lock() override {
    events_.add("lock");
    if (refuse) return base::fail("access denied");
    locked_at_ = clock_.now();
    return {};
  }
  // With `after` at 300 ms the screen is up from 300 ms past the lock on; with none it never is,
  // and before a successful lock it isn't either.
  bool locked() override { return after && locked_at_ && clock_.now() - *locked_at_ >= *after; }
  std::optional<base::Duration> after = 0ms;
  bool refuse = false;

 private:
  base::ManualClock& clock_;
  Events& events_;
  std::optional<base::TimePoint> locked_at_;
};

// The threads and the screen are declared after the clock and the events they use, so the fixture
// lets go of them first.
class EndingModuleTest : public ::testing::Test {
 protected:
  std::shared_ptr<EndingModule> module(bool lock_on_end = true) {
    EndingParts parts;
    parts.clock = &clock;
    parts.threads = threads;
    parts.screen = screen;
    parts.lock_on_end = [lock_on_end] { return lock_on_end; };
    parts.release_privacy = [this] { events.add("privacy"); };
    return EndingModule::create(parts);
  }

  base::testing::LogCapture log{"info"};
  base::ManualClock clock;
  Events events;
  std::shared_ptr<HeldThreads> threads = std::make_shared<HeldThreads>();
  std::shared_ptr<FakeLock> screen = std::make_shared<FakeLock>(clock, events);
};

using Strings = std::vector<std::string>;

TEST_F(EndingModuleTest, ACleanLastLeaveEndsAtOnceThenLocksThenLetsPrivacyGo) {
  for (bool lock_on_end : {true, false}) {
    SCOPED_TRACE(lock_on_end);
    auto m = module(lock_on_end);
    m->controller_joined(1);
    m->controller_left(1, true);
    threads->finish(clock);
    EXPECT_EQ(events.take(), lock_on_end ? (Strings{"lock", "privacy"}) : (Strings{"privacy"}));
  }
  // The log spans both rounds: two ends, of which only the one with the setting on locks.
  EXPECT_EQ(log.lines_with("the remote control ended").size(), 2u);
  EXPECT_EQ(log.lines_with("locking the screen").size(), 1u);
  EXPECT_TRUE(log.lines_with("didn't show up").empty());
}

TEST_F(EndingModuleTest, ABrokenLinkWaits30SecondsForItsController) {
  auto m = module();
  // It comes back in time: only the privacy release check runs.
  m->controller_joined(1);
  m->controller_left(1, false);
  threads->start();
  HeldThreads::until_sleeping(clock, 1);
  clock.advance(29s);
  // Another key than the one that left: the wait asks whether a controller is there, not whether
  // the same one returned.
  m->controller_joined(2);
  // Moves the clock over the last second of the 30 s, so that the wait runs out with a controller
  // present.
  threads->finish(clock);
  EXPECT_EQ(events.take(), Strings{"privacy"});
  EXPECT_TRUE(log.lines_with("the remote control ended").empty());

  // Nobody comes back: the end runs when the wait is over, not before.
  m->controller_left(2, false);
  threads->start();
  HeldThreads::until_sleeping(clock, 1);
  clock.advance(29s);
  // One second of the grace is left, so the wait's thread is still asleep.
  EXPECT_TRUE(events.take().empty());
  threads->finish(clock);
  EXPECT_EQ(events.take(), (Strings{"lock", "privacy"}));
  EXPECT_EQ(log.lines_with("the remote control ended").size(), 1u);
}

TEST_F(EndingModuleTest, LocalUseDuringAWaitEndsAtOnceAndTheWaitDoesNothing) {
  auto m = module();
  m->controller_joined(1);
  m->note_local_input();  // only noted
  EXPECT_TRUE(events.take().empty());
  // At 31 s the noted use is past the 30 s limit, so the leave starts a wait. Without this step it
  // would end at once.
  clock.advance(31s);  // too old to count
  m->controller_left(1, false);
  threads->start();
  HeldThreads::until_sleeping(clock, 1);
  const auto noted = clock.now();
  m->note_local_input();
  // Already in the log before the thread for the end is started, as the line is written on the
  // caller's thread.
  EXPECT_EQ(log.lines_with("not waiting for the controller to reconnect").size(), 1u);
  threads->finish(clock);  // the end, then the wait, which wakes and finds itself void
  EXPECT_EQ(events.take(), (Strings{"lock", "privacy"})) << "ended once";
  EXPECT_EQ(log.lines_with("the remote control ended").size(), 1u);
  EXPECT_GE(clock.now() - noted, kReconnectGrace) << "the wait did run out";
}

TEST_F(EndingModuleTest, StoppingDuringAWaitLocksAndTheWaitNeverActs) {
  auto m = module();
  m->controller_joined(1);
  m->controller_left(1, false);
  threads->start();
  HeldThreads::until_sleeping(clock, 1);
  // Locks on the test's own thread, so the event is there when the call returns. The fake screen
  // is up at once, so this thread doesn't sleep on a clock that nobody would move.
  m->on_exit();
  EXPECT_EQ(events.take(), Strings{"lock"});
  EXPECT_EQ(log.lines_with("stopping with a remote control going on").size(), 1u);
  threads->finish(clock);
  EXPECT_TRUE(events.take().empty());
  EXPECT_TRUE(log.lines_with("the remote control ended").empty());
}

TEST_F(EndingModuleTest, TheLockScreenHasTwoSecondsToShowUp) {
  struct Case {
    const char* name;
    std::optional<base::Duration> after;
    bool refuse;
    const char* line;  // the lock's last line
  };
  const Case cases[] = {
      {"after 300 ms", 300ms, false, nullptr},
      {"never", std::nullopt, false, "the lock screen didn't show up in time"},
      {"refused", 0ms, true, "can't lock the screen: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case, so that the counts below don't include the lines of earlier cases.
    base::testing::LogCapture lines{"info"};
    screen->after = c.after;
    screen->refuse = c.refuse;
    auto m = module();
    m->controller_joined(1);
    const auto start = clock.now();
    m->controller_left(1, true);
    threads->finish(clock);
    EXPECT_EQ(events.take(), (Strings{"lock", "privacy"})) << "privacy goes whatever the lock did";
    EXPECT_EQ(lines.lines_with("didn't show up").size(), c.after ? 0u : 1u);
    if (c.line) {
      EXPECT_EQ(lines.lines_with(c.line).size(), 1u);
    }
    if (!c.after) {
      // Exactly 2 s: the clock goes from one 50 ms poll to the next, and the 40th brings it to the
      // deadline.
      EXPECT_EQ(clock.now() - start, kLockScreenWait);
    }
  }
}

// The refusal reaches the module as an error from spawn; neither the lock nor the privacy release
// is then tried on the calling thread.
TEST_F(EndingModuleTest, ARefusedThreadIsAWarningAndNothingElse) {
  threads->refuse = true;
  auto m = module();
  m->controller_joined(1);
  m->controller_left(1, true);
  EXPECT_EQ(log.lines_with("can't handle the end of the remote control: Resource temporarily unavailable").size(),
            1u);
  EXPECT_TRUE(events.take().empty());
}

// Privacy mode outlives the session that asked for it: once that session is unregistered the
// manager holds it, and the end of remote control lets it go. While the session is still
// registered the same call changes nothing, although the module may make it after any leave that
// isn't the last.
TEST(VirtualDisplayEnding, PrivacyHeldForItsLastRequesterEndsWithTheRemoteControl) {
  base::testing::LogCapture log{"info"};
  virtual_display::VirtualDisplayManager vdm(virtual_display::ManagerParts{.availability = [] { return true; }});
  vdm.register_session(1);
  vdm.register_session(2);
  vdm.set_privacy_mode(1, true);
  vdm.end_privacy_with_remote_control();
  EXPECT_TRUE(log.lines_with("privacy mode ends").empty()) << "a controller still asks for it";
  vdm.unregister_session(1);
  EXPECT_TRUE(vdm.snapshot().privacy_hold);
  vdm.end_privacy_with_remote_control();
  EXPECT_FALSE(vdm.snapshot().privacy_hold);
  EXPECT_EQ(vdm.privacy().state, proto::PrivacyState::Off);
  EXPECT_EQ(log.lines_with("privacy mode ends with the remote control").size(), 1u);
}

}  // namespace
}  // namespace quillet::host::ending
