#include "quillet/base/run_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/base/channel.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/task.hpp"

namespace quillet::base {
namespace {

TEST(RunOn, ResultsComeBackAndCancellationReachesTheBody) {
  asio::io_context io;
  auto other = asio::make_strand(io.get_executor());
  auto [tx, rx] = channel<int>(io.get_executor(), 1);

  int got = 0;
  auto quick = [](int v) -> Awaitable<int> { co_return v * 2; };
  auto t1 = spawn(io.get_executor(), [&]() -> Awaitable<void> { got = co_await run_on(other, quick(21)); });

  bool body_unwound = false, caller_ended = false;
  auto forever = [&]() -> Awaitable<void> {
    struct Mark {
      bool& f;
      ~Mark() { f = true; }
    } mark{body_unwound};
    co_await rx.recv();
    co_await rx.recv();
  };
  auto t2 = spawn(io.get_executor(), [&]() -> Awaitable<void> {
    struct Mark {
      bool& f;
      ~Mark() { f = true; }
    } mark{caller_ended};
    co_await run_on(other, forever());
  });
  io.poll();
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(body_unwound);
  t2.cancel();
  io.poll();
  EXPECT_TRUE(body_unwound);
  EXPECT_TRUE(caller_ended);
}

// Cancelling callers whose bodies end at the same moment must never touch
// freed state (the sanitizer build watches this one).
TEST(RunOn, CancellingAsTheBodyEndsIsSafe) {
  asio::io_context io;
  auto other = asio::make_strand(io.get_executor());
  auto body = []() -> Awaitable<int> { co_return 1; };
  for (int i = 0; i < 200; ++i) {
    auto t = spawn(io.get_executor(), [&]() -> Awaitable<void> { (void)co_await run_on(other, body()); });
    if (i % 2) io.poll_one();
    t.cancel();
    io.poll();
  }
  io.poll();
}

// The blocking pool is a second io_context here, so that the test decides
// the order: the caller's cancellation reaches the pool only after the work
// has ended and the caller has resumed (the sanitizer build watches this one).
TEST(RunBlocking, CancellationThatArrivesAfterTheCallerResumedIsHarmless) {
  asio::io_context caller, pool;
  int got = 0;
  auto task = spawn(caller.get_executor(), [&]() -> Awaitable<void> {
    got = co_await run_blocking(pool.get_executor(), [] { return 7; });
  });
  caller.poll();    // the task hands the work to the pool
  pool.poll_one();  // the work runs; its completion waits in the pool's queue
  task.cancel();
  caller.restart();
  caller.poll();    // the cancellation is sent on toward the pool
  pool.restart();
  pool.poll_one();  // the completion goes back to the caller
  caller.restart();
  caller.poll();    // the caller resumes and moves on
  pool.restart();
  pool.poll();      // whatever the cancellation left behind runs last
  caller.restart();
  caller.poll();
  EXPECT_EQ(got, 7);
  EXPECT_TRUE(task.finished());
}

}  // namespace
}  // namespace quillet::base
