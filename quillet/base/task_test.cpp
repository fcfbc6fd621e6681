// Task groups and detached tasks, on a single-threaded io_context and a
// manual clock, then one run across worker threads.
#include "quillet/base/task.hpp"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/testing/io_test.hpp"

namespace quillet::base {
namespace {

using namespace std::chrono_literals;

// Counts coroutine frames that unwind: the destructor runs whether the body ends or is cancelled
// at a wait.
struct CleanUp {
  int& count;
  ~CleanUp() { ++count; }
};

class TaskGroupTest : public testing::IoTest {};

TEST_F(TaskGroupTest, CloseCancelsEveryChildAndEndsWhenTheLastHasEnded) {
  TaskGroup group(ex());
  int cleaned = 0;
  bool stuck_done = false, closed = false;
  group.spawn([&]() -> Awaitable<void> {
    CleanUp c{cleaned};
    co_await clock.sleep_for(1h);
  });
  // Its clean-up takes a bounded wait that cancellation doesn't cut short.
  group.spawn([&]() -> Awaitable<void> {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await clock.sleep_for(5s);
    stuck_done = true;
  });
  // Lets both bodies reach their sleeps. The count alone would not need it, as a child is counted
  // before its body runs.
  settle();
  EXPECT_EQ(group.running(), 2u);

  // The handle is kept in a variable because dropping it would cancel the close under test.
  auto closer = spawn(ex(), [&]() -> Awaitable<void> {
    co_await group.close();
    closed = true;
  });
  settle();
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_FALSE(closed);
  // At 4 s of the second child's 5 s it is still live, so close() goes on waiting; the next second
  // ends it.
  clock.advance(4s);
  settle();
  EXPECT_FALSE(closed);
  clock.advance(1s);
  settle();
  EXPECT_TRUE(stuck_done);
  EXPECT_TRUE(closed);
  EXPECT_EQ(group.running(), 0u);

  // Closed is closed: nothing starts, a second close ends at once.
  bool ran = false;
  // The group is marked closing, so the body is dropped unstarted and the handle that comes back
  // is empty, which counts as finished.
  auto refused = group.spawn([&]() -> Awaitable<void> {
    ran = true;
    co_return;
  });
  bool closed_again = false;
  auto again = spawn(ex(), [&]() -> Awaitable<void> {
    co_await group.close();
    closed_again = true;
  });
  settle();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(refused.finished());
  EXPECT_TRUE(closed_again);
}

TEST_F(TaskGroupTest, AFailingChildLeavesItsSiblingsRunning) {
  TaskGroup group(ex());
  int ticks = 0;
  group.spawn(
      [&]() -> Awaitable<void> {
        co_await clock.sleep_for(1s);
        // Leaves the body through the group's own guard first, which lowers the live count, and is
        // then caught and logged where the task completes.
        throw std::runtime_error("broken");
      },
      "failing child");
  group.spawn([&]() -> Awaitable<void> {
    for (;;) {
      co_await clock.sleep_for(1s);
      ++ticks;
    }
  });
  settle();
  // One second at a time, because the loop sets its next sleep only when settle() resumes it.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    settle();
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(group.running(), 1u);
  bool closed = false;
  auto closer = spawn(ex(), [&]() -> Awaitable<void> {
    co_await group.close();
    closed = true;
  });
  settle();
  EXPECT_TRUE(closed);
}

TEST_F(TaskGroupTest, DroppingAnUnclosedGroupCancelsEveryChild) {
  int cleaned = 0;
  bool ran_late = false;
  GroupSpawner spawner;
  {
    TaskGroup group(ex());
    // Shares the group's state, so the late spawn below reads a valid closing flag after the group
    // has gone.
    spawner = group.spawner();
    for (int i = 0; i < 3; ++i) {
      group.spawn([&]() -> Awaitable<void> {
        CleanUp c{cleaned};
        co_await clock.sleep_for(1h);
      });
    }
    // A child starting a sibling through the spawner: counted like the rest.
    group.spawn([&, spawner]() -> Awaitable<void> {
      spawner.spawn([&]() -> Awaitable<void> {
        CleanUp c{cleaned};
        co_await clock.sleep_for(1h);
      });
      co_return;
    });
    settle();
    // Five children were started and the one that started its sibling has ended: 5 - 1 = 4.
    EXPECT_EQ(group.running(), 4u);
  }
  // The group's destructor only posts the cancellations; the bodies unwind when the context runs
  // here.
  settle();
  EXPECT_EQ(cleaned, 4);
  EXPECT_EQ(clock.sleepers(), 0u);
  // The spawner outlived its group: it starts nothing.
  auto late = spawner.spawn([&]() -> Awaitable<void> {
    ran_late = true;
    co_return;
  });
  settle();
  EXPECT_FALSE(ran_late);
  EXPECT_TRUE(late.finished());
}

TEST_F(TaskGroupTest, DetachedTaskRunsUnownedAndAbortsOnceHowEverOftenAsked) {
  int cleaned = 0;
  bool finished_on_its_own = false;
  {
    // Dropping every abort handle leaves the task running.
    auto unowned = spawn_detached(ex(), [&]() -> Awaitable<void> {
      co_await clock.sleep_for(1s);
      finished_on_its_own = true;
    });
  }
  auto abort = spawn_detached(ex(), [&]() -> Awaitable<void> {
    CleanUp c{cleaned};
    co_await clock.sleep_for(1h);
  });
  const AbortHandle copy = abort;
  settle();
  clock.advance(1s);
  settle();
  EXPECT_TRUE(finished_on_its_own);
  EXPECT_FALSE(copy.finished());

  // Each call posts its own cancellation, since the task is not yet marked finished; with both
  // queued, the body must still unwind just once.
  abort.abort();
  copy.abort();
  settle();
  EXPECT_EQ(cleaned, 1);
  EXPECT_TRUE(abort.finished() && copy.finished());
  copy.abort();  // after its end
  AbortHandle{}.abort();
  settle();
  EXPECT_EQ(cleaned, 1);
}

// Children starting siblings on worker threads while the group closes: close
// ends only after every child, late starters included, and nothing runs after.
TEST(TaskGroupRuntime, CloseRacingWithChildrenStartingSiblings) {
  Runtime rt(4, 1);
  // Repeated because each round meets a different interleaving of close() and the spawns.
  for (int round = 0; round < 20; ++round) {
    TaskGroup group(rt.executor());
    // Children hold these by reference, so a round must not end before close() has seen the last
    // child out.
    std::atomic<int> running{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> ran_after_close{false};
    auto spawner = group.spawner();
    for (int i = 0; i < 8; ++i) {
      group.spawn([&, spawner]() -> Awaitable<void> {
        ++running;
        // The loop below leaves only by cancellation, so a destructor has to take the count back
        // down.
        struct Leave {
          std::atomic<int>& n;
          ~Leave() { --n; }
        } leave{running};
        for (;;) {
          // `closed` is set after close() returns, so a child that sees it true has outlived the
          // close.
          if (closed) ran_after_close = true;
          spawner.spawn([&]() -> Awaitable<void> {
            ++running;
            if (closed) ran_after_close = true;
            --running;
            co_return;
          });
          // Goes back through the executor so other tasks can interleave, and gives cancellation a
          // wait at which to unwind the loop.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      });
    }
    std::promise<void> done;
    auto closer = spawn(rt.executor(), [&]() -> Awaitable<void> {
      co_await group.close();
      closed = true;
      done.set_value();
    });
    // The test's own thread can block here as the workers run the tasks; the limit turns a close()
    // that hangs into a failure.
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_FALSE(ran_after_close);
  }
}

}  // namespace
}  // namespace quillet::base
