// Task handles, channels, watch, semaphore, select and timeouts, driven on a
// single-threaded io_context and a manual clock: nothing here sleeps.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/base/testing/io_test.hpp"

namespace quillet::base {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public testing::IoTest {};

TEST_F(AsyncTest, DroppingTheHandleStopsTheTaskAtItsNextWaitAndRunsItsCleanUp) {
  bool cleaned = false, passed_wait = false;
  struct CleanUp {
    bool& flag;
    ~CleanUp() { flag = true; }
  };
  {
    auto task = spawn(ex(), [&]() -> Awaitable<void> {
      CleanUp c{cleaned};
      co_await clock.sleep_for(1h);
      passed_wait = true;
    });
    settle();
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(task.finished());
  }
  settle();
  EXPECT_TRUE(cleaned);
  EXPECT_FALSE(passed_wait);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(AsyncTest, ManualClockWakesSleepersInDeadlineOrder) {
  std::vector<int> woke;
  auto sleeper = [&](int id, Duration d) -> Awaitable<void> {
    co_await clock.sleep_for(d);
    woke.push_back(id);
  };
  auto a = spawn(ex(), sleeper(1, 3s));
  auto b = spawn(ex(), sleeper(2, 1s));
  settle();
  clock.advance(999ms);
  settle();
  EXPECT_TRUE(woke.empty());
  clock.advance(1ms);
  settle();
  EXPECT_EQ(woke, std::vector<int>{2});
  clock.advance(5s);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{2, 1}));
  EXPECT_TRUE(a.finished() && b.finished());

  // One step past several deadlines still wakes the earliest first.
  woke.clear();
  auto c = spawn(ex(), sleeper(3, 3s));
  auto d = spawn(ex(), sleeper(4, 2s));
  auto e = spawn(ex(), sleeper(5, 1s));
  settle();
  clock.advance(1h);
  settle();
  EXPECT_EQ(woke, (std::vector<int>{5, 4, 3}));
}

TEST_F(AsyncTest, TimeoutFiresOnTheManualClockAndCancelsTheOperation) {
  auto [tx, rx] = channel<int>(ex(), 4);
  std::optional<Result<std::optional<int>>> got;
  bool op_ended = false;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto guarded = [&]() -> Awaitable<std::optional<int>> {
      struct End {
        bool& f;
        ~End() { f = true; }
      } end{op_ended};
      co_return co_await rx.recv();
    };
    got = co_await with_timeout(clock, 5s, guarded());
  });
  settle();
  clock.advance(4s);
  settle();
  EXPECT_FALSE(got);
  clock.advance(1s);
  settle();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().has<TimedOut>());
  EXPECT_EQ(got->error().message(), "timed out after 5000 ms");
  EXPECT_TRUE(op_ended);
  // The cancelled receive took nothing: a later message still arrives.
  EXPECT_EQ(tx.try_send(7), TrySend::sent);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST_F(AsyncTest, TimeoutPassesAResultThrough) {
  std::optional<Result<int>> got;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto quick = []() -> Awaitable<Result<int>> { co_return fail("refused"); };
    got = co_await with_timeout(clock, 1s, quick());
  });
  settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message(), "refused");
}

TEST_F(AsyncTest, TimeoutPassesAFailureThroughAtOnce) {
  std::string failure;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto failing = []() -> Awaitable<int> {
      throw std::runtime_error("reset by peer");
      co_return 0;
    };
    try {
      (void)co_await with_timeout(clock, 1h, failing());
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  settle();
  EXPECT_EQ(failure, "reset by peer");
  EXPECT_TRUE(task.finished());
}

TEST_F(AsyncTest, ACancelledTimeoutEndsWithOperationAborted) {
  std::optional<boost::system::error_code> code;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    try {
      (void)co_await with_timeout(clock, 1h, clock.sleep_for(2h));
    } catch (const boost::system::system_error& e) {
      code = e.code();
      throw;
    }
  });
  settle();
  task.cancel();
  settle();
  EXPECT_EQ(code, asio::error::operation_aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// An operation that finished in the same turn as its timer keeps its result:
// what it did (here: took a message) is not reported as a timeout.
TEST_F(AsyncTest, TimeoutKeepsTheResultOfAnOperationThatEndedWithTheTimer) {
  auto [tx, rx] = unbounded_channel<int>(ex());
  std::optional<Result<int>> got;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto uninterrupted = [&]() -> Awaitable<int> {
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      co_return (co_await rx.recv()).value_or(-1);
    };
    got = co_await with_timeout(clock, 5s, uninterrupted());
  });
  settle();
  clock.advance(5s);                          // the timer is due first…
  EXPECT_EQ(tx.try_send(8), TrySend::sent);  // …and the message arrives in the same turn
  settle();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().message();
  EXPECT_EQ(**got, 8);
}

// Operations that answer cancellation with an error value still time out.
TEST_F(AsyncTest, TimeoutReportsAnErrorValueAfterTheTimerAsTheTimeout) {
  std::optional<Result<int>> got;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto swallowing = [&]() -> Awaitable<Result<int>> {
      try {
        co_await clock.sleep_for(1h);
      } catch (const boost::system::system_error&) {
        co_return fail("cancelled");
      }
      co_return 1;
    };
    got = co_await with_timeout(clock, 5s, swallowing());
  });
  settle();
  clock.advance(5s);
  settle();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().has<TimedOut>());
}

TEST_F(AsyncTest, ChannelCloseIsSeenByBothEnds) {
  // Receiver gone: senders learn it, also one waiting for room.
  {
    auto [tx, rx] = channel<int>(ex(), 1);
    std::optional<bool> second;
    auto task = spawn(ex(), [&, tx = std::move(tx)]() mutable -> Awaitable<void> {
      EXPECT_TRUE(co_await tx.send(1));
      second = co_await tx.send(2);  // waits: the queue is full
    });
    settle();
    EXPECT_FALSE(second);
    rx.close();
    settle();
    EXPECT_EQ(second, false);
  }
  // Every sender gone: the receiver drains the queue, then sees the end.
  {
    auto [tx, rx] = unbounded_channel<std::string>(ex());
    auto tx2 = tx;
    std::vector<std::string> got;
    bool ended = false;
    auto task = spawn(ex(), [&]() -> Awaitable<void> {
      while (auto m = co_await rx.recv()) got.push_back(*m);
      ended = true;
    });
    EXPECT_EQ(tx.try_send("a"), TrySend::sent);
    EXPECT_EQ(tx2.try_send("b"), TrySend::sent);
    { auto gone = std::move(tx); }
    settle();
    EXPECT_FALSE(ended);
    { auto gone = std::move(tx2); }
    settle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  }
}

// The receive waiting in a task must not depend on the Receiver object: it may
// be closed or destroyed (and its senders dropped) while the task waits.
TEST_F(AsyncTest, ClosingOrDroppingTheReceiverEndsAWaitingReceive) {
  {
    auto [tx, rx] = channel<int>(ex(), 1);
    std::optional<std::optional<int>> got;
    auto task = spawn(ex(), [&]() -> Awaitable<void> { got = co_await rx.recv(); });
    settle();
    rx.close();
    settle();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_EQ(tx.try_send(1), TrySend::closed);
  }
  {
    auto [tx, rx] = channel<int>(ex(), 1);
    auto owned = std::make_unique<Receiver<int>>(std::move(rx));
    std::optional<std::optional<int>> got;
    auto task = spawn(ex(), [&, r = owned.get()]() -> Awaitable<void> { got = co_await r->recv(); });
    settle();
    owned.reset();
    { auto gone = std::move(tx); }
    settle();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

// A send that loses a select sends nothing, like a receive that loses takes
// nothing; the room it was woken for goes to the next waiting sender.
TEST_F(AsyncTest, ASendThatLosesASelectSendsNothing) {
  auto [tx, rx] = channel<int>(ex(), 1);
  auto [other_tx, other_rx] = unbounded_channel<int>(ex());
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  std::optional<std::size_t> winner;
  auto racer = spawn(ex(), [&]() -> Awaitable<void> {
    auto send = [&]() -> Awaitable<int> { co_return (co_await tx.send(2)) ? 1 : 0; };
    auto recv = [&]() -> Awaitable<int> { co_return (co_await other_rx.recv()).value_or(-1); };
    std::vector<Awaitable<int>> branches;
    branches.push_back(send());
    branches.push_back(recv());
    winner = (co_await select(std::move(branches))).index;
  });
  settle();
  bool queued = false;
  auto next_sender = spawn(ex(), [&, tx = tx]() mutable -> Awaitable<void> { queued = co_await tx.send(3); });
  settle();
  EXPECT_EQ(other_tx.try_send(7), TrySend::sent);  // the receive is ready first…
  EXPECT_EQ(rx.try_recv(), 1);                      // …then room for one more
  settle();
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(queued);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(AsyncTest, BoundedChannelMakesSendersWaitForRoom) {
  auto [tx, rx] = channel<int>(ex(), 2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  int sent = 0;
  auto task = spawn(ex(), [&, tx = tx]() mutable -> Awaitable<void> {
    for (int i = 3; i <= 5; ++i) {
      co_await tx.send(i);
      ++sent;
    }
  });
  settle();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(rx.try_recv(), 1);
  settle();
  EXPECT_EQ(sent, 1);
  std::vector<int> rest;
  while (rest.size() < 4) {
    if (auto v = rx.try_recv()) rest.push_back(*v);
    settle();
  }
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(AsyncTest, SelectDoesNotStarveABranch) {
  auto [tx_a, rx_a] = unbounded_channel<int>(ex());
  auto [tx_b, rx_b] = unbounded_channel<int>(ex());
  constexpr int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    (void)tx_a.try_send(i);
    (void)tx_b.try_send(i);
  }
  int from_a = 0, from_b = 0;
  SeededRandom random(7);
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      std::vector<Awaitable<std::optional<int>>> branches;
      branches.push_back(rx_a.recv());
      branches.push_back(rx_b.recv());
      auto got = co_await select(std::move(branches), random);
      (got.index == 0 ? from_a : from_b)++;
    }
  });
  settle();
  EXPECT_EQ(from_a + from_b, kRounds);
  EXPECT_GT(from_a, kRounds / 4);
  EXPECT_GT(from_b, kRounds / 4);
  // Losing receives took nothing: both queues hold exactly what was not won.
  EXPECT_EQ(rx_a.queued() + rx_b.queued(), static_cast<std::size_t>(kRounds));
}

// Each branch feeds the other's channel and then receives from its own, so
// the first branch is woken while the second finds its message at once, both
// in one turn: whichever wins, the other's message stays queued.
TEST_F(AsyncTest, SelectOfReceivesReadyInTheSameTurnLosesNoMessage) {
  auto [tx_a, rx_a] = unbounded_channel<int>(ex());
  auto [tx_b, rx_b] = unbounded_channel<int>(ex());
  std::optional<int> won;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto branch = [](Sender<int>& other, Receiver<int>& own, int value) -> Awaitable<std::optional<int>> {
      (void)other.try_send(value);
      co_return co_await own.recv();
    };
    std::vector<Awaitable<std::optional<int>>> branches;
    branches.push_back(branch(tx_b, rx_a, 2));
    branches.push_back(branch(tx_a, rx_b, 1));
    won = (co_await select(std::move(branches))).value.value_or(0);
  });
  settle();
  ASSERT_TRUE(won);
  EXPECT_EQ(rx_a.queued() + rx_b.queued(), 1u) << "the losing receive took its message";
}

// A cancelled caller unwinds only after every branch has ended: branches may
// use what the caller owns (here a clock that lives in the caller's frame).
TEST_F(AsyncTest, SelectOfACancelledCallerEndsEveryBranchFirst) {
  bool branch_ended = false, ended_before_caller_unwound = false;
  std::optional<Duration> slept;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    ManualClock own;
    auto branch = [&]() -> Awaitable<int> {
      struct Mark {
        bool& f;
        ~Mark() { f = true; }
      } mark{branch_ended};
      co_await own.sleep_for(1h);
      co_return 1;
    };
    std::vector<Awaitable<int>> branches;
    branches.push_back(branch());
    try {
      co_await select(std::move(branches));
    } catch (const boost::system::system_error& e) {
      ended_before_caller_unwound = branch_ended && e.code() == asio::error::operation_aborted;
      throw;
    }
  });
  settle();
  ASSERT_FALSE(branch_ended);
  task.cancel();
  settle();
  EXPECT_TRUE(ended_before_caller_unwound);
  EXPECT_TRUE(task.finished());
}

// A branch that won in the same turn as the caller's cancellation keeps what
// it took: the caller gets it rather than losing the message.
TEST_F(AsyncTest, SelectKeepsAWinnerThatRacedTheCallersCancellation) {
  auto [tx, rx] = unbounded_channel<int>(ex());
  std::optional<int> got;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    std::vector<Awaitable<std::optional<int>>> branches;
    branches.push_back(rx.recv());
    got = (co_await select(std::move(branches))).value;
  });
  settle();
  task.cancel();  // reaches the caller first; the branch takes the message before it hears
  EXPECT_EQ(tx.try_send(5), TrySend::sent);
  settle();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(rx.queued(), 0u);
}

// A wait that ends cancelled (it lost a select) leaves the notifier as it
// found it: a wake-up sent while nobody waits is kept for the next wait.
TEST_F(AsyncTest, NotifierKeepsAWakeUpSentAfterACancelledWait) {
  Notifier n(ex(), 1);
  auto lost = spawn(ex(), wait_for(n));
  settle();
  lost.cancel();
  settle();
  ASSERT_TRUE(lost.finished());
  EXPECT_TRUE(n.try_send(boost::system::error_code{}));
  bool woke = false;
  auto next = spawn(ex(), [&]() -> Awaitable<void> {
    co_await wait_for(n);
    woke = true;
  });
  settle();
  EXPECT_TRUE(woke) << "the wake-up sent after the cancelled wait was lost";
}

// Runs what it is given at once, on the calling thread (though it says it
// never blocks): it stands for a runtime thread that picks up a woken waiter
// before the wake has returned.
struct RunsAtOnce {
  asio::execution_context* context;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  RunsAtOnce require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  bool operator==(const RunsAtOnce&) const noexcept = default;
};

// A woken waiter that destroys the notifier at once (its task ends, its owner
// goes) while the wake is still on its way out: the wake neither holds it up
// nor touches the notifier afterwards (the sanitizer build sees any use of
// freed memory). A wake that still holds the notifier's lock makes the
// waiter's destruction wait for it: across threads it then frees the lock
// under the wake's feet, here it never returns.
TEST_F(AsyncTest, AWakeOutlivesTheNotifierItsWaiterDestroys) {
  const std::pair<const char*, void (*)(Notifier&)> wakes[] = {
      {"try_send", [](Notifier& n) { EXPECT_TRUE(n.try_send(boost::system::error_code{})); }},
      {"close", [](Notifier& n) { n.close(); }},
  };
  for (const auto& [name, wake] : wakes) {
    auto n = std::make_unique<Notifier>(ex(), 1);
    Notifier& notifier = *n;
    bool woke = false;
    asio::co_spawn(
        Executor(RunsAtOnce{&io}),
        [&]() -> Awaitable<void> {
          (void)co_await n->async_receive(asio::as_tuple(asio::use_awaitable));
          n.reset();
          woke = true;
        },
        asio::detached);
    ASSERT_FALSE(woke) << name;
    std::promise<void> returned;
    std::thread waker([&, wake = wake] {
      wake(notifier);
      returned.set_value();
    });
    if (returned.get_future().wait_for(10s) != std::future_status::ready) {
      waker.detach();  // stuck for good on the notifier's lock
      FAIL() << name << ": the wake never returned once its waiter destroyed the notifier";
    }
    waker.join();
    EXPECT_TRUE(woke) << name;
  }
}

// A wait that starts with a wake-up remembered hands it to itself; the waiter
// may then run on another thread, end its wait and free the frame that holds
// the wait's start before that start has returned. The start touches nothing
// of that frame afterwards (the sanitizer build sees any use of it): reading
// the notifier through it wrote through whatever the frame had become.
TEST_F(AsyncTest, AWaitThatTakesARememberedWakeUpIsDoneWithItBeforeTheWaiterRuns) {
  Notifier n(ex(), 1);
  ASSERT_TRUE(n.try_send(boost::system::error_code{}));  // nobody waits: remembered
  bool woke = false;
  asio::co_spawn(
      Executor(RunsAtOnce{&io}),
      [&]() -> Awaitable<void> {
        (void)co_await n.async_receive(asio::as_tuple(asio::use_awaitable));
        woke = true;
      },
      asio::detached);
  EXPECT_TRUE(woke);
}

// The runtime's shutdown first drops every pending wait without completing
// it, then destroys the tasks still queued, whose clean-up may wake a
// notifier (a receiver closing its channel on its way out): that wake must
// not reach for the wait that is gone.
TEST(NotifierAtShutdown, AWakeFromATaskDestroyedLaterLeavesTheDroppedWaitAlone) {
  auto io = std::make_unique<asio::io_context>();
  auto n = std::make_shared<Notifier>(io->get_executor(), 1);
  bool woke = false;
  asio::co_spawn(
      *io,
      [n, &woke]() -> Awaitable<void> {
        co_await wait_for(*n);
        woke = true;
      },
      asio::detached);
  io->poll();
  struct WakesOnItsWayOut {
    std::shared_ptr<Notifier> n;
    explicit WakesOnItsWayOut(std::shared_ptr<Notifier> notifier) : n(std::move(notifier)) {}
    WakesOnItsWayOut(WakesOnItsWayOut&&) noexcept = default;  // leaves `n` empty
    ~WakesOnItsWayOut() {
      if (n) (void)n->try_send(boost::system::error_code{});
    }
  };
  asio::post(*io, [w = WakesOnItsWayOut(n)] {});
  n.reset();  // the tasks own it now, as they own what they use
  io.reset();
  EXPECT_FALSE(woke);
}

// Wakes `n` as it is destroyed, as a task's clean-up may.
struct WakesOnItsWayOut {
  std::shared_ptr<Notifier> n;
  ~WakesOnItsWayOut() {
    if (n) (void)n->try_send(boost::system::error_code{});
  }
};

// The shutdown takes the waits out of every channel before it destroys any.
// A task on a strand whose service has already shut down is destroyed at
// once with its wait, and its clean-up may wake a notifier whose wait was
// taken but not yet destroyed (the channel made last gives up its waits
// first).
TEST(NotifierAtShutdown, AWakeFromAnotherDroppedWaitLeavesTheTakenWaitAlone) {
  auto io = std::make_unique<asio::io_context>();
  auto older = std::make_shared<Notifier>(io->get_executor(), 1);
  auto newer = std::make_shared<Notifier>(io->get_executor(), 1);
  bool woke = false;
  {
    const auto strand = asio::make_strand(*io);  // its service shuts down first
    asio::co_spawn(
        strand,
        [older, &woke]() -> Awaitable<void> {
          co_await wait_for(*older);
          woke = true;
        },
        asio::detached);
    asio::co_spawn(
        strand,
        [newer, older]() -> Awaitable<void> {
          const WakesOnItsWayOut wakes{older};
          co_await wait_for(*newer);
        },
        asio::detached);
  }
  io->poll();
  older.reset();
  newer.reset();
  io.reset();
  EXPECT_FALSE(woke);
}

// A wake completes a wait by handing it to the waiter's executor; a strand
// whose service has shut down destroys it there and then, inside the wake,
// and with it the waiting task, whose clean-up may wake the same notifier.
// That second wake must not wait for the first to let go.
TEST(NotifierAtShutdown, AWaitDestroyedByItsWakeMayWakeTheSameNotifierOnItsWayOut) {
  auto io = std::make_unique<asio::io_context>();
  auto n = std::make_shared<Notifier>(io->get_executor(), 1);
  auto m = std::make_shared<Notifier>(io->get_executor(), 1);
  bool woke = false;
  {
    const auto strand = asio::make_strand(*io);  // its service shuts down first
    asio::co_spawn(
        strand,
        [n, &woke]() -> Awaitable<void> {
          const WakesOnItsWayOut wakes{n};
          co_await wait_for(*n);
          woke = true;
        },
        asio::detached);
    // Its wake is queued on the strand when the runtime goes: destroyed
    // there, its clean-up wakes the task above.
    asio::co_spawn(
        strand,
        [n, m]() -> Awaitable<void> {
          const WakesOnItsWayOut wakes{n};
          co_await wait_for(*m);
        },
        asio::detached);
  }
  io->poll();
  ASSERT_TRUE(m->try_send(boost::system::error_code{}));
  n.reset();
  m.reset();
  auto gone = std::async(std::launch::async, [&io] { io.reset(); });
  if (gone.wait_for(60s) != std::future_status::ready) {
    // The runtime can't be left behind, deadlocked: the process ends here.
    std::fprintf(stderr, "the runtime's shutdown deadlocked in a notifier's wake\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  EXPECT_FALSE(woke);
}

TEST_F(AsyncTest, WatchDeliversTheLatestValueAndTheSendersEnd) {
  auto [tx, rx] = watch<int>(ex(), 0);
  std::vector<int> seen;
  bool ended = false;
  auto task = spawn(ex(), [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    ended = true;
  });
  settle();
  tx.send(1);
  tx.send(2);  // coalesced with 1: only the latest matters
  settle();
  tx.modify([](int& v) { v += 10; });
  settle();
  EXPECT_EQ(seen, (std::vector<int>{2, 12}));
  { auto gone = std::move(tx); }
  settle();
  EXPECT_TRUE(ended);
}

// A conditional change that reports no difference leaves the counter alone
// and wakes nobody; one that does counts like any other.
TEST_F(AsyncTest, WatchConditionalChangeWakesOnlyOnADifference) {
  auto [tx, rx] = watch<int>(ex(), 0);
  int wakes = 0;
  auto task = spawn(ex(), [&, r = &rx]() -> Awaitable<void> {
    while (co_await r->changed()) ++wakes;
  });
  settle();
  EXPECT_FALSE(tx.modify_if([](int& v) { return std::exchange(v, 0) != 0; }));
  settle();
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_TRUE(tx.modify_if([](int& v) { return std::exchange(v, 3) != 3; }));
  settle();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.borrow(), 3);
}

// A waiting changed() holds the subscription, not the receiver object: the
// receiver may move meanwhile. A sender replaced by assignment ends its watch.
TEST_F(AsyncTest, WatchWaitsSurviveMovesAndAReplacedSenderEndsItsWatch) {
  auto [tx, rx] = watch<int>(ex(), 0);
  std::optional<bool> changed;
  auto task = spawn(ex(), [&, r = &rx]() -> Awaitable<void> { changed = co_await r->changed(); });
  settle();
  auto moved = std::move(rx);
  tx.send(1);
  settle();
  EXPECT_EQ(changed, true);
  EXPECT_EQ(moved.borrow(), 1);

  std::optional<bool> ended;
  auto waiter = spawn(ex(), [&]() -> Awaitable<void> { ended = co_await moved.changed(); });
  settle();
  auto [other_tx, other_rx] = watch<int>(ex(), 5);
  tx = std::move(other_tx);
  settle();
  EXPECT_EQ(ended, false);
  auto copy_of_moved_from = rx;  // copying a moved-from receiver is harmless
  (void)copy_of_moved_from;
}

TEST_F(AsyncTest, SemaphorePermitsReturnWhenDropped) {
  Semaphore sem(ex(), 1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(sem.try_acquire().valid());
  bool got = false;
  auto task = spawn(ex(), [&]() -> Awaitable<void> {
    auto p = co_await sem.acquire();
    got = true;
  });
  settle();
  EXPECT_FALSE(got);
  held = Semaphore::Permit{};
  settle();
  EXPECT_TRUE(got);
  EXPECT_EQ(sem.available(), 1u);
}

// An acquire woken for a permit but cancelled before taking it (it lost a
// select) passes the wake-up on: the next waiter gets the permit.
TEST_F(AsyncTest, SemaphoreWakeUpIsNotLostWhenTheWokenWaiterIsCancelled) {
  Semaphore sem(ex(), 0);
  auto [tx, rx] = unbounded_channel<int>(ex());
  std::optional<std::size_t> winner;
  auto racer = spawn(ex(), [&]() -> Awaitable<void> {
    auto acquire = [&]() -> Awaitable<int> {
      auto p = co_await sem.acquire();
      co_return 0;
    };
    auto recv = [&]() -> Awaitable<int> { co_return (co_await rx.recv()).value_or(-1); };
    std::vector<Awaitable<int>> branches;
    branches.push_back(acquire());
    branches.push_back(recv());
    winner = (co_await select(std::move(branches))).index;
  });
  settle();
  bool second_got = false;
  auto second = spawn(ex(), [&]() -> Awaitable<void> {
    auto p = co_await sem.acquire();
    second_got = true;
    co_await clock.sleep_for(1h);  // holds the permit
  });
  settle();
  EXPECT_EQ(tx.try_send(1), TrySend::sent);  // the receive wins…
  sem.add_permits(1);                         // …while the first waiter is woken for the permit
  settle();
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(second_got);
  EXPECT_EQ(sem.available(), 0u);
}

// Closing ends every waiting acquire and every later one with an empty
// permit, while a permit held before stays good.
TEST_F(AsyncTest, ClosedSemaphoreGivesEmptyPermitsToEveryWaiter) {
  Semaphore sem(ex(), 1);
  auto held = sem.try_acquire();
  std::vector<bool> got;
  auto waiter = [&]() -> Awaitable<void> { got.push_back((co_await sem.acquire()).valid()); };
  auto a = spawn(ex(), waiter);
  auto b = spawn(ex(), waiter);
  settle();
  EXPECT_TRUE(got.empty());
  sem.close();
  settle();
  EXPECT_EQ(got, (std::vector<bool>{false, false}));
  held = Semaphore::Permit{};
  EXPECT_FALSE(sem.try_acquire().valid());
  auto c = spawn(ex(), waiter);
  settle();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(got.back());
}

TEST_F(AsyncTest, OneshotReportsASenderThatNeverSent) {
  std::vector<std::optional<int>> got;
  auto receive = [&](OneshotReceiver<int> rx) -> Awaitable<void> { got.push_back(co_await rx.recv()); };
  auto [tx1, rx1] = oneshot<int>(ex());
  auto [tx2, rx2] = oneshot<int>(ex());
  auto t1 = spawn(ex(), receive(std::move(rx1)));
  auto t2 = spawn(ex(), receive(std::move(rx2)));
  EXPECT_TRUE(std::move(tx1).send(5));
  { auto gone = std::move(tx2); }
  settle();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST(Runtime, BlockingWorkResumesOnTheCaller) {
  Runtime rt(1, 1);
  auto [tx, rx] = oneshot<std::pair<int, bool>>(rt.executor());
  auto task = spawn(rt.executor(), [&, tx = std::move(tx)]() mutable -> Awaitable<void> {
    auto caller = std::this_thread::get_id();
    int v = co_await run_blocking(rt.blocking_executor(), [&] {
      return std::this_thread::get_id() != caller ? 42 : -1;
    });
    std::move(tx).send({v, std::this_thread::get_id() == caller});
  });
  std::promise<std::optional<std::pair<int, bool>>> result;
  auto waiter = spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    result.set_value(co_await rx.recv());
  });
  auto got = result.get_future().get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 42);
  EXPECT_TRUE(got->second);
}

// Tasks dropped at once, from outside and from inside the runtime, on a
// multi-threaded runtime: every one ends and cleans up (short; the sanitizer
// build watches it).
TEST(Runtime, TasksCancelledAsTheyStartEndCleanly) {
  Runtime rt(4, 1);
  constexpr int kTasks = 300;
  std::atomic<int> cleaned{0};
  struct CleanUp {
    std::atomic<int>& n;
    ~CleanUp() { ++n; }
  };
  auto body = [&]() -> Awaitable<void> {
    CleanUp c{cleaned};
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  std::promise<void> inner_done;
  auto spawner = spawn(rt.executor(), [&]() -> Awaitable<void> {
    for (int i = 0; i < kTasks; ++i) (void)spawn(rt.executor(), body());  // dropped at once
    inner_done.set_value();
    co_return;
  });
  for (int i = 0; i < kTasks; ++i) (void)spawn(rt.executor(), body());
  inner_done.get_future().wait();
  for (int spins = 0; cleaned.load() < 2 * kTasks && spins < 5000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cleaned.load(), 2 * kTasks);
}

// Several senders on a small bounded channel across worker threads: every
// value arrives and no sender is left waiting while there is room.
TEST(Runtime, BoundedChannelWithManySendersLosesNoWakeUp) {
  Runtime rt(4, 1);
  constexpr int kSenders = 6, kEach = 400;
  auto [tx, rx] = channel<int>(rt.executor(), 2);
  std::vector<TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(spawn(rt.executor(), [tx = tx]() mutable -> Awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await tx.send(i);
    }));
  }
  { auto gone = std::move(tx); }
  std::promise<int> received;
  auto receiver = spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    int n = 0;
    while (co_await rx.recv()) ++n;
    received.set_value(n);
  });
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a sender was never woken";
  EXPECT_EQ(got.get(), kSenders * kEach);
}

// A receive that loses a select, then the next receive meeting a send from
// another thread between its look at the queue and its wait: every value
// wakes it. A lost wake-up leaves the receive asleep with the value queued
// (it used to within a few hundred rounds).
TEST(Runtime, AReceiveAfterALostSelectWakesForASendFromAnotherThread) {
  Runtime rt(2, 1);
  constexpr int kRounds = 1000;
  auto [tx, rx] = unbounded_channel<int>(rt.executor());
  std::atomic<int> go{-1};
  std::atomic<bool> stop{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < kRounds && !stop.load(); ++i) {
      // Spinning a moment keeps the sender on its core for the receiver's
      // next round, where the race is; a receiver held up longer, as on a
      // busy machine, is waited for asleep, leaving the core to the runtime.
      const auto spin_until = std::chrono::steady_clock::now() + 200us;
      for (int seen = go.load(); seen < i && !stop.load(); seen = go.load()) {
        if (std::chrono::steady_clock::now() > spin_until) go.wait(seen);
      }
      // A pause varying by round spreads the sends across the receiver's
      // look and wait.
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (i * 37) % 400) {
      }
      (void)tx.try_send(i);
    }
  });  // leaving, it drops the sender: a receive still waiting then ends
  std::promise<int> received;
  auto receiver = spawn(rt.executor(), [&]() -> Awaitable<void> {
    auto other = []() -> Awaitable<std::optional<int>> {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      co_return std::nullopt;
    };
    int n = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Nothing is sent before `go`: the receive starts waiting and loses.
      std::vector<Awaitable<std::optional<int>>> branches;
      branches.push_back(rx.recv());
      branches.push_back(other());
      (void)co_await select(std::move(branches));
      go.store(i);
      go.notify_one();
      if (co_await rx.recv()) ++n;
    }
    received.set_value(n);
  });
  // A lost wake-up shows as a round that stays put beside a queued value; a
  // busy machine only makes the rounds slow (each waits for threads to be
  // woken), and gets the time they take, short of ctest's 120 s.
  auto got = received.get_future();
  const auto give_up = std::chrono::steady_clock::now() + 100s;
  auto still_since = std::chrono::steady_clock::now();
  int round = go.load();
  bool asleep_beside_a_value = false;
  while (got.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    const auto now = std::chrono::steady_clock::now();
    if (go.load() != round || rx.queued() == 0) {
      round = go.load();
      still_since = now;
    } else if (now - still_since > 10s) {
      asleep_beside_a_value = true;
      break;
    }
  }
  const bool ready = got.wait_for(0s) == std::future_status::ready;
  const int rounds_reached = go.load() + 1;
  stop.store(true);
  go.store(kRounds);
  go.notify_all();
  sender.join();
  ASSERT_TRUE(ready || got.wait_for(20s) == std::future_status::ready);
  EXPECT_FALSE(asleep_beside_a_value) << "a receive slept beside a value waiting in its channel, round " << round;
  EXPECT_TRUE(ready) << "the receiver reached round " << rounds_reached << " of " << kRounds;
  EXPECT_EQ(got.get(), kRounds);
}

// Every worker and blocking thread carries its name.
TEST(Runtime, NamesEveryThread) {
  auto count_named = [](std::string_view name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      n += line == name;
    }
    return n;
  };
  Runtime rt(2, 3);
  auto all_named = [&] { return count_named("q-blocking") == 3 && count_named("q-worker-0") + count_named("q-worker-1") == 2; };
  for (int spins = 0; !all_named() && spins < 2000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(count_named("q-blocking"), 3);
  EXPECT_EQ(count_named("q-worker-0") + count_named("q-worker-1"), 2);
}

TEST(ThreadName, FitsLinuxLimitKeepingTheDesignWording) {
  const std::pair<const char*, const char*> cases[] = {
      {"quillet-input", "quillet-input"},
      {"quillet-capture-0", "q-capture-0"},
      {"quillet-encoder-12", "q-encoder-12"},
      {"quillet-virtual-display", "q-virtual-displ"},
      {"quillet-privacy-input", "q-privacy-input"},
      {"quillet-mic-reading", "q-mic-reading"},
      {"quillet-something-long-17", "q-something--17"},
  };
  for (const auto& [design, short_name] : cases) EXPECT_EQ(linux_thread_name(design), short_name);
}

}  // namespace
}  // namespace quillet::base

namespace quillet::base {
namespace {

TEST(ProcessMicros, CountsFromTheClocksOrigin) {
  using namespace std::chrono_literals;
  ManualClock clock;
  EXPECT_EQ(process_micros(clock), 0u);
  clock.advance(1500us + 999ns);
  EXPECT_EQ(process_micros(clock), 1500u) << "whole microseconds";
  EXPECT_GT(process_micros(system_clock()), 0u);
}

}  // namespace
}  // namespace quillet::base
