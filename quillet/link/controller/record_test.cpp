/*
 * Checks how a controller connection comes apart: a session's delayed end, the release of the last
 * handle, and the drop of a whole console state. Tasks that only wait take the place of sessions
 * and of the driver, and each leaves its name in `ended` when it is torn down, so that list shows
 * what ended and in which order. The tests move a manual clock by hand and call settle() after a
 * step before they look at its effect.
 */
#include "quillet/link/controller/record.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "quillet/base/random.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/link/console/testing/recording_console.hpp"

namespace quillet::link::controller {
namespace {

using namespace std::chrono_literals;

class RecordTest : public base::testing::IoTest {
 protected:
  // A task that waits until aborted and then notes `name` in `ended`.
  base::AbortHandle waiter(std::string name) {
    // Nothing is ever sent, and the sender kept in `senders` holds the channel open, so recv()
    // doesn't return by itself and only an abort ends the task.
    auto [tx, rx] = base::channel<int>(ex(), 1);
    senders.push_back(tx);
    return base::spawn_detached(ex(), [this, name, rx = std::move(rx)]() mutable -> base::Awaitable<void> {
      // The name is noted by a destructor because an abort unwinds the coroutine at its wait; a
      // statement after the co_await wouldn't run.
      struct Note {
        std::vector<std::string>& ended;
        std::string name;
        ~Note() { ended.push_back(name); }
      } note{ended, name};
      (void)co_await rx.recv();
    });
  }

  std::shared_ptr<ControllerShared> make_shared_record() {
    auto config = std::make_shared<ControllerConfig>(
        ControllerConfig{relay::RelayServer{"no-port-here", "desk", "TestOS", relay::FixedPin{}}});
    // No session start is given, since these tests put their entries in the map themselves.
    return std::make_shared<ControllerShared>(
        ControllerShared::Parts{ex(), config, observer, Identity{}, nullptr, &clock});
  }

  std::shared_ptr<console::testing::RecordingObserver> observer =
      std::make_shared<console::testing::RecordingObserver>();
  std::vector<base::Sender<int>> senders;  // keep the waiters waiting
  std::vector<std::string> ended;
};

TEST_F(RecordTest, DelayedAbortEndsTheTaskAfter150msAndSparesAnEndedOne) {
  auto session = waiter("session");
  delayed_abort(ex(), session, clock);
  settle();
  clock.advance(149ms);
  settle();
  EXPECT_FALSE(session.finished()) << "not before 150 ms";
  clock.advance(1ms);
  settle();
  EXPECT_TRUE(session.finished());
  EXPECT_EQ(ended, std::vector<std::string>{"session"});

  // A second delayed abort of the ended task does nothing.
  delayed_abort(ex(), session, clock);
  settle();
  clock.advance(150ms);
  settle();
  EXPECT_EQ(ended, std::vector<std::string>{"session"});
  // The wait of the second call has run out too, so no timer is left behind on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(RecordTest, LastReleaseAbortsEverySessionThenTheDriver) {
  auto shared = make_shared_record();
  const auto first = shared->next_session_id();
  const auto second = shared->next_session_id();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  for (auto sid : {first, second}) {
    SessionEntry entry;
    entry.task = waiter("session " + std::to_string(sid));
    shared->insert_session(sid, std::move(entry));
  }
  auto handle = std::make_shared<ControllerHandle>(shared, waiter("driver"));
  auto held_by_a_connect = handle;
  settle();

  handle.reset();
  settle();
  EXPECT_TRUE(ended.empty()) << "a connect still holds the handle";
  held_by_a_connect.reset();
  settle();
  ASSERT_EQ(ended.size(), 3u);
  // Only the driver's place is checked: the sessions come out of a hash map with a key of its own,
  // so their order isn't fixed.
  EXPECT_EQ(ended.back(), "driver");
  // The test still holds the record itself, so the map must have been emptied, not just destroyed
  // with its owner.
  EXPECT_EQ(shared->session_count(), 0u);
  EXPECT_FALSE(shared->find_session(first)) << "a late lookup finds nothing";
  EXPECT_FALSE(shared->remove_session(second));
}

TEST_F(RecordTest, DroppingTheConsoleStateAbortsItsTasksAndTearsDown) {
  base::ManualClock link_clock;
  base::SeededRandom random(7);
  auto config = std::make_shared<ControllerConfig>(
      ControllerConfig{relay::RelayServer{"no-port-here", "desk", "TestOS", relay::FixedPin{}}});
  auto state = start_console(ex(), ConsoleStart{.app_info = {{"version", "1"}}, .config = config, .observer = observer},
                             relay::ConnectContext{link_clock, random});
  settle();
  const auto states = observer->states();
  ASSERT_EQ(states.size(), 2u) << "the driver reports connecting, then the failure";
  EXPECT_EQ(states[1].kind, relay::ServerStatus::Kind::disconnected);

  // Weak pointers, because a strong one held here would itself keep the record or the link alive
  // and defeat the checks at the end.
  std::weak_ptr<ControllerShared> shared = state->controller_handle->shared();
  std::weak_ptr<relay::ControllerLink> link = state->controller_handle->shared()->relay_link;
  SessionEntry entry;
  entry.task = waiter("session");
  state->controller_handle->shared()->insert_session(1, std::move(entry));
  // A connect task of the console, holding the handle while it waits.
  state->tasks.spawn([handle = state->controller_handle, this]() -> base::Awaitable<void> {
    auto [tx, rx] = base::channel<int>(ex(), 1);
    senders.push_back(tx);
    (void)co_await rx.recv();
  });
  settle();

  state.reset();
  settle();
  // The driver here is the real one, not a waiter, so only the session leaves a name.
  EXPECT_EQ(ended, std::vector<std::string>{"session"});
  EXPECT_TRUE(shared.expired());
  EXPECT_TRUE(link.expired()) << "the driver has ended";
}

}  // namespace
}  // namespace quillet::link::controller
