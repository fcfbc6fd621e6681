// Channel receives on plain threads: blocking, and until a deadline on the
// manual clock, telling a timeout from the end of every sender.
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::base {
namespace {

using namespace std::chrono_literals;

// Matches the count exactly and gives up by the real clock, since the manual one moves only by
// `advance`. Without this wait first, a receiver could read the already advanced time and set a
// later deadline.
bool until_sleepers_of(const ManualClock& clock, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (clock.sleepers() != n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

class ThreadChannel : public ::testing::Test {
 protected:
  // No test runs this context; it only lends the channels an executor, so the receives must finish
  // without an event loop.
  asio::io_context io;
  ManualClock clock;
};

TEST_F(ThreadChannel, BlockingReceiveTakesEveryValueInOrderThenSeesTheSendersGo) {
  auto [tx, rx] = unbounded_channel<int>(io.get_executor());
  std::vector<int> got;
  std::jthread receiver([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
  });
  {
    auto second = tx;
    // This thread joins as the block closes, so 0 to 999 are queued before 1000 is sent.
    std::jthread sender([second = std::move(second)]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(second.try_send(i), TrySend::sent);
    });
  }
  ASSERT_EQ(tx.try_send(1000), TrySend::sent);
  tx = {};  // the last sender goes: the receiver drains and ends
  receiver.join();
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i < 1001; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ThreadChannel, DeadlineReceiveTellsATimeoutFromTheEnd) {
  auto [tx, rx] = unbounded_channel<int>(io.get_executor());
  const TimePoint start = clock.now();
  std::vector<std::expected<int, RecvEnd>> got;
  std::atomic<int> received{0};
  std::jthread receiver([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto v = rx.recv_until(clock, clock.now() + 2s);
      got.push_back(v);
      // Counted after the push, so the main thread can follow progress here and leave `got` alone
      // until the join.
      ++received;
      if (!v && v.error() == RecvEnd::ended) return;
    }
  });
  ASSERT_TRUE(until_sleepers_of(clock, 1));
  clock.advance(1999ms);
  EXPECT_EQ(received, 0) << "woke before its deadline";
  clock.advance(1ms);
  // `advance` returns only after the woken thread has left its wait, so a count of one here means
  // the second wait, due at start + 4s.
  ASSERT_TRUE(until_sleepers_of(clock, 1));  // timed out, and waits again
  EXPECT_EQ(clock.now(), start + 2s);

  ASSERT_EQ(tx.try_send(7), TrySend::sent);  // a value wakes it before the deadline
  while (received < 2) std::this_thread::yield();
  ASSERT_TRUE(until_sleepers_of(clock, 1));
  tx = {};
  receiver.join();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::unexpected(RecvEnd::timed_out));
  EXPECT_EQ(got[1], 7);
  EXPECT_EQ(got[2], std::unexpected(RecvEnd::ended));
}

TEST_F(ThreadChannel, AValueWaitingAtTheDeadlineIsTakenNotTimedOut) {
  auto [tx, rx] = unbounded_channel<int>(io.get_executor());
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // The deadline equals the present, yet the queued value wins; the same call on the emptied
  // channel times out.
  EXPECT_EQ(rx.recv_until(clock, clock.now()), 1);
  EXPECT_EQ(rx.recv_until(clock, clock.now()), std::unexpected(RecvEnd::timed_out));
  rx.close();
  // Nothing advances the clock here, so this returns only because closing ends the receive.
  EXPECT_EQ(rx.recv_until(clock, clock.now() + 1h), std::unexpected(RecvEnd::ended));
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_EQ(tx.try_send(2), TrySend::closed) << "the sender learns the receiver is gone";
}

TEST_F(ThreadChannel, ABoundedChannelMakesRoomForAWaitingSender) {
  // With room for one, the second value is refused, not queued; taking the first lets the retry
  // through.
  auto [tx, rx] = channel<int>(io.get_executor(), 1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::full);
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
}

}  // namespace
}  // namespace quillet::base
