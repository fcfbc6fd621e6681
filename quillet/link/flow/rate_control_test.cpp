// The locked state: which operations wake a waiting encoder, and the wait for
// room, on the manual clock so that only a wake-up can end a wait.
#include "quillet/link/flow/rate_control.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace quillet::link::flow {
namespace {

using namespace std::chrono_literals;

class RateControlTest : public ::testing::Test {
 protected:
  // Registers `n` frames of `size` bytes.
  void send(int n, std::uint64_t size) {
    for (int i = 0; i < n; ++i) {
      control.with_state([&](RateState& s, base::TimePoint now) { (void)s.append_sent(size, now); });
    }
  }

  // Starts a thread waiting for room for `bytes`, and returns once it waits.
  void start_waiting(std::uint64_t bytes) {
    waiter = std::async(std::launch::async, [this, bytes] { return control.wait_for_room(bytes, stop); });
    while (clock.sleepers() == 0) std::this_thread::yield();
  }

  // The waiter hasn't returned (a wait that ended would show at once).
  void expect_waiting() { EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout); }

  // What the wait ended with; a waiter that doesn't end fails the test.
  std::optional<bool> outcome() {
    if (waiter.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return waiter.get();
  }

  // A waiter that failed to end is stopped, so that the test ends.
  void TearDown() override {
    stop = true;
    control.wake();
  }

  base::ManualClock clock;
  RateControl control{clock};
  std::atomic<bool> stop{false};
  std::future<bool> waiter;  // destroyed after TearDown has stopped it
};

TEST_F(RateControlTest, ChangesCountWhatMayGiveRoom) {
  struct Case {
    const char* name;
    std::function<void(RateControl&)> op;
    bool bumps;
  };
  for (const Case& c : std::vector<Case>{
           {"on_ack", [](RateControl& r) { r.on_ack(1, 5); }, true},
           {"on_lost", [](RateControl& r) { (void)r.on_lost(1); }, true},
           {"on_report", [](RateControl& r) { r.on_report(10, 1); }, true},
           {"reset_history", [](RateControl& r) { r.reset_history(false); }, true},
           {"configure, even unchanged", [](RateControl& r) { r.configure(kInitialBitrate, true); }, true},
           {"forget_frame, even unknown", [](RateControl& r) { r.forget_frame(77); }, true},
           {"wake", [](RateControl& r) { r.wake(); }, true},
           {"current", [](RateControl& r) { (void)r.current(); }, false},
           {"is_recovering", [](RateControl& r) { (void)r.is_recovering(); }, false},
           {"plan_references", [](RateControl& r) { (void)r.plan_references(2); }, false},
           {"fits", [](RateControl& r) { (void)r.fits(1); }, false},
       }) {
    const std::uint32_t before = control.changes();
    c.op(control);
    EXPECT_EQ(control.changes() - before, c.bumps ? 1u : 0u) << c.name;
  }
}

TEST_F(RateControlTest, AWaitingSenderWakesWhenAnAcknowledgementFreesRoom) {
  send(32, 100);
  start_waiting(100);
  expect_waiting();
  EXPECT_TRUE(control.snapshot().window_full);
  control.on_ack(1, 1000);  // 31 frames in flight now
  EXPECT_EQ(outcome(), true);
}

TEST_F(RateControlTest, AWaitingSenderWaitsOnWhileThereIsNoRoom) {
  send(2, 30'000);  // the window is 75000 bytes before any round trip
  start_waiting(30'000);
  control.configure(kInitialBitrate, true);  // a change that frees nothing
  expect_waiting();
  control.forget_frame(2);
  EXPECT_EQ(outcome(), true);
}

TEST_F(RateControlTest, AWaitingSenderWakesWhenTheHistoryEmpties) {
  send(1, 100);
  start_waiting(10'000'000);  // never fits while anything is in flight
  expect_waiting();
  control.reset_history(true);
  EXPECT_EQ(outcome(), true);
}

TEST_F(RateControlTest, AWaitingSenderEndsOnStop) {
  send(32, 100);
  start_waiting(100);
  stop = true;
  control.wake();
  EXPECT_EQ(outcome(), false);
}

TEST_F(RateControlTest, AWaitingSenderLooksAgainEvery50Ms) {
  send(32, 100);
  start_waiting(100);
  // Room made without a wake-up is found at the next look.
  control.with_state([](RateState& s, base::TimePoint) {
    s.history.clear();
    s.bytes_in_flight = 0;
  });
  expect_waiting();
  clock.advance(RateControl::kRoomRecheck);
  EXPECT_EQ(outcome(), true);
}

TEST_F(RateControlTest, RoomAtOnceNeedsNoWait) {
  EXPECT_TRUE(control.wait_for_room(10'000'000, stop));
  send(32, 1);
  stop = true;
  EXPECT_FALSE(control.wait_for_room(1, stop));
}

}  // namespace
}  // namespace quillet::link::flow
