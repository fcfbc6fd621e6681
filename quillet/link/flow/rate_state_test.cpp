// The rate state's rules as tables of events at chosen times.
#include "quillet/link/flow/rate_state.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quillet::link::flow {
namespace {

using namespace std::chrono_literals;

// Sizes are checked beside the minimum, because a sample that can no longer become the minimum has
// to be gone, not just hidden behind a smaller one.
TEST(MinWindowTest, KeepsTheSmallestOfTheLastTenSeconds) {
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  MinWindow w;
  EXPECT_FALSE(w.min());
  w.push(30, t0);
  w.push(50, t0 + 1s);
  w.push(40, t0 + 2s);  // drops 50: it can't be the minimum any more
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w.min(), 30);
  w.push(45, t0 + 10s);  // 30 is exactly 10 s old: it stays
  EXPECT_EQ(w.min(), 30);
  w.push(45, t0 + 10s + 1ns);  // now it is older
  EXPECT_EQ(w.min(), 40);
  // The remaining samples were taken at 2 s and about 10 s, so all are more than ten seconds old
  // here.
  w.push(60, t0 + 60s);  // everything else is old; the new sample stays
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.min(), 60);
  // 60 is only one second old and smaller than 70. A plain push would keep it as the minimum; a
  // restart drops it.
  w.restart(70, t0 + 61s);
  EXPECT_EQ(w.min(), 70);
}

TEST(SeqTest, ComparesWithWrapAround) {
  EXPECT_TRUE(seq_newer(1, 0));
  EXPECT_FALSE(seq_newer(0, 0));
  // 0 - 0xFFFF'FFFF wraps to 1, which is above 0.
  EXPECT_TRUE(seq_newer(0, 0xFFFF'FFFF));
  EXPECT_FALSE(seq_newer(0xFFFF'FFFF, 0));
  // The difference read as signed is the most negative value. Taken the other way round it is the
  // same value, so neither of the two counts as newer.
  EXPECT_FALSE(seq_newer(0x8000'0000, 0));  // half way round counts as older
}

// Plays frames and acknowledgements against one `RateState` at chosen times. `now` moves only when
// `round` or a test moves it, so results don't depend on how fast the test runs.
class RateStateTest : public ::testing::Test {
 protected:
  // The offset and the path delay are part of every one-way delay and cancel out when the smallest
  // is subtracted. A rule that took the two clocks for one would show up as a huge queue.
  static constexpr std::uint64_t kControllerOffsetUs = 7'000'000'000;
  static constexpr double kPathDelayMs = 20;

  // The controller's clock when a frame sent at `sent` arrives after the
  // path's delay plus `queue_ms`.
  std::uint64_t arrival(base::TimePoint sent, double queue_ms) const {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(sent - t0).count();
    return kControllerOffsetUs + static_cast<std::uint64_t>(since) +
           static_cast<std::uint64_t>(std::llround((kPathDelayMs + queue_ms) * 1000));
  }

  // Sends a frame of `size` now, acknowledges it `rtt` later as having waited
  // `queue_ms` in a queue, and moves on by `step`.
  Seq round(double queue_ms, base::Duration rtt = 10ms, std::uint64_t size = 1000, base::Duration step = 100ms) {
    // A series should begin with a queue of 0: that frame sets the smallest one-way delay, and the
    // later queues then come out as given. The acknowledgement is handled at once, so the history
    // is empty again before the next frame.
    const base::TimePoint sent = now;
    const Seq seq = s.append_sent(size, sent);
    s.on_ack(seq, arrival(sent, queue_ms), sent + rtt);
    now = sent + step;
    return seq;
  }

  // An hour after the clock's zero, which leaves room for times before `t0`, such as a last mark
  // 250 ms ago.
  const base::TimePoint t0 = base::TimePoint{} + 1h;
  base::TimePoint now = t0;
  RateState s{t0};
};

TEST_F(RateStateTest, AcknowledgementsTrimTheFramesInFlight) {
  for (int i = 0; i < 4; ++i) (void)s.append_sent(100 * (i + 1), now);  // seqs 1..4
  EXPECT_EQ(s.bytes_in_flight, 1000u);
  // Acknowledging 3 retires 1 and 2 as well and leaves only the 400 bytes of frame 4.
  s.on_ack(3, arrival(now, 0), now + 10ms);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history.front().seq, 4u);
  EXPECT_EQ(s.bytes_in_flight, 400u);
  EXPECT_EQ(s.last_acked, 3u);
  EXPECT_EQ(s.highest_acked, 3u);
  // One sample, from frame 3: the frames retired along with it add none.
  EXPECT_DOUBLE_EQ(s.rtt_avg, 10);

  // Already acknowledged, the same again, and not yet registered: nothing moves.
  for (Seq seq : {Seq{2}, Seq{3}, Seq{5}}) {
    // 2 and 3 are not newer than `last_acked`, and 5 is newer than `last_sent`, so `on_ack`
    // returns before it changes anything.
    const RateState before = s;
    s.on_ack(seq, arrival(now, 0), now + 20ms);
    EXPECT_EQ(s.history.size(), before.history.size()) << seq;
    EXPECT_EQ(s.last_acked, before.last_acked) << seq;
    EXPECT_EQ(s.rtt_window.size(), before.rtt_window.size()) << seq;
    EXPECT_DOUBLE_EQ(s.rtt_avg, before.rtt_avg) << seq;
  }

  // The second sample is smoothed in.
  s.on_ack(4, arrival(now, 0), now + 30ms);
  // An eighth of 30 plus seven eighths of 10 gives 12.5, while the smallest round trip stays 10.
  EXPECT_DOUBLE_EQ(s.rtt_avg, 0.125 * 30 + 0.875 * 10);
  EXPECT_EQ(s.rtt_window.min(), 10);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(s.bytes_in_flight, 0u);
}

// `decide` sets `last_increase` whenever it finds an empty queue and no hold, even if the target
// stays put, so the field shows whether a decision was taken.
TEST_F(RateStateTest, NoDecisionBeforeTheThirdDelayRecord) {
  round(0);
  round(0);
  EXPECT_EQ(s.delay_history.size(), 2u);
  EXPECT_FALSE(s.last_increase);
  round(0);
  EXPECT_EQ(s.delay_history.size(), 3u);
  EXPECT_TRUE(s.last_increase);  // the empty-queue rule ran
}

TEST_F(RateStateTest, DelayHistoryKeepsOneSecondOfArrivals) {
  // Exactly 1 s between arrivals stays, more starts afresh.
  round(0, 10ms, 1000, 1s);
  // This frame arrives exactly 1 s after the first one. Its own longer step sets the distance to
  // the frame after it.
  round(0, 10ms, 1000, 1s + 1us);
  EXPECT_EQ(s.delay_history.size(), 2u);
  round(0);
  EXPECT_EQ(s.delay_history.size(), 1u);

  // Old records leave from the front as new ones come.
  for (int i = 0; i < 12; ++i) round(0);
  // Records lie 100 ms apart, and both ends of the second count, so eleven of the thirteen remain.
  EXPECT_EQ(s.delay_history.size(), 11u);  // 0 .. 1000 ms back
}

TEST_F(RateStateTest, AnArrivalEarlierThanItsPredecessorsClearsNothing) {
  // Down to 3200, then rising again.
  for (double q : {0.0, 40.0, 48.0, 57.6, 0.0, 0.0}) round(q, 10ms, 50'000);
  // The fifth acknowledgement only started the growth timer; the sixth grew the target for 100 ms,
  // from 3200 to 3258.
  const double target = s.target;
  ASSERT_GT(target, 3200);
  // Frame 7 overtook frames 2 to 6: its arrival time lies before theirs. The
  // span to the oldest record is then too short for a throughput, so it
  // doesn't raise the target, and no record is dropped.
  const Seq seq = s.append_sent(50'000, now);
  // The arrival fits a frame sent 550 ms earlier than this one, so its one-way delay is the
  // smallest so far and its queue is 0. The decision therefore takes the growth branch, where only
  // the missing throughput stops a rise.
  s.on_ack(seq, arrival(t0 + 50ms, 0), now + 10ms);
  EXPECT_EQ(s.delay_history.size(), 7u);
  EXPECT_DOUBLE_EQ(s.target, target);
}

// The rate after each of a series of acknowledgements.
TEST_F(RateStateTest, DelayRules) {
  struct Case {
    const char* name;
    std::vector<double> queues;        // ms, one acknowledgement each
    std::vector<double> targets;       // kbit/s after each
    base::Duration step = 100ms;       // between frames
    base::Duration rtt = 10ms;
    std::uint64_t size = 1000;
    double start_target = kInitialBitrate;
  };
  // Queues growing by a fifth each time: the smallest of the last three
  // grows by more than a tenth, so neither exit of the congestion rule applies.
  auto rising = [](std::size_t n) {
    // Gives 0, 40, 48, 57.6, 69.12 and so on; the leading 0 sets the smallest delay.
    std::vector<double> q{0};
    for (double v = 40; q.size() < n; v *= 1.2) q.push_back(v);
    return q;
  };
  // The first three targets of a case equal its start: two records give no decision, and at the
  // third the smallest queue is still the leading 0. The fourth sees 40 and decreases. With frames
  // of 1000 bytes no pair counts as saturated, so each decrease takes a fifth: 4000, 3200, 2560,
  // 2048. The floor is 4000 / 6 = 666. A round trip of 200 ms makes the hold 240 ms, longer than
  // the 100 ms to the next acknowledgement. Frames of 50'000 bytes every 100 ms carry 4000 kbit/s,
  // enough to allow growth; 1000 bytes carry only 80.
  const std::vector<Case> cases = {
      {"three decreases without a saturated rate", rising(6), {4000, 4000, 4000, 3200, 2560, 2048}},
      {"never below the floor", rising(6), {800, 800, 800, 666, 666, 666}, 100ms, 10ms, 1000, 800},
      {"no decrease while held", rising(5), {4000, 4000, 4000, 3200, 3200}, 100ms, 200ms},
      {"a delay already falling holds", {0, 40, 48, 57.6, 31}, {4000, 4000, 4000, 3200, 3200}},
      {"decreases that don't lower the delay: its floor moved", {0, 40, 48, 57.6, 69.12, 50},
       {4000, 4000, 4000, 3200, 2560, 2560}},
      // 5000 bytes every 20 ms while the queue stays: 2000 kbit/s.
      {"a saturated path gives its capacity", {0, 40, 40, 40}, {4000, 4000, 4000, 1700}, 20ms, 10ms, 5000},
      {"an empty queue raises the target by 1.5 % + 10 per 100 ms", {0, 40, 48, 57.6, 0, 0},
       {4000, 4000, 4000, 3200, 3200, 3200 * 1.015 + 10}, 100ms, 10ms, 50'000},
      {"not above the configured rate", {0, 40, 48, 57.6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {4000, 4000, 4000, 3200, 3200, 3258, 3316.87, 3376.62, 3437.27, 3498.83, 3561.31, 3624.73, 3689.1, 3754.44,
        3820.76, 3888.07, 3956.39, 4000, 4000, 4000},
       100ms, 10ms, 50'000},
      {"no rise while the path delivers less than half the target", {0, 40, 48, 57.6, 0, 0, 0},
       {4000, 4000, 4000, 3200, 3200, 3200, 3200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = t0;
    // The case starts without the minimum delay, hold or decrease count of the one before it.
    s = RateState{t0};
    s.target = c.start_target;
    ASSERT_EQ(c.queues.size(), c.targets.size());
    for (std::size_t i = 0; i < c.queues.size(); ++i) {
      round(c.queues[i], c.rtt, c.size, c.step);
      // The table rounds to two decimals, hence the tolerance.
      EXPECT_NEAR(s.target, c.targets[i], 0.01) << "after acknowledgement " << i + 1;
    }
  }
}

TEST_F(RateStateTest, FloorMovedStartsTheDelayMeasurementAfresh) {
  // The fourth and fifth acknowledgements decrease at 40 and 48. At the sixth the smallest of the
  // last three is 50, neither below 0.8 * 48 nor above 1.1 * 48, so the delay floor is taken to
  // have moved.
  for (double q : {0.0, 40.0, 48.0, 57.6, 69.12, 50.0}) round(q);
  EXPECT_FALSE(s.decreasing);
  EXPECT_FALSE(s.hold_until);
  EXPECT_TRUE(s.delay_history.empty());
  // Only the sample the window was restarted with is left.
  EXPECT_EQ(s.delay_window.size(), 1u);
}

TEST_F(RateStateTest, SaturatedRateIsRemembered) {
  // The second frame arrives 60 ms after the first, longer than its queue of 40, so that pair
  // doesn't count. The next two pairs give 10000 bytes in 40000 µs, which is 2000 kbit/s.
  for (double q : {0.0, 40.0, 40.0, 40.0}) round(q, 10ms, 5000, 20ms);
  EXPECT_TRUE(s.capacity_known);
  EXPECT_NEAR(s.measured_capacity, 2000, 1e-6);
}

TEST_F(RateStateTest, ModerateQueueDecreasesOnlyWhenTheWindowWasFull) {
  for (double q : {0.0, 20.0, 20.0}) round(q);
  ASSERT_TRUE(s.last_increase);
  // Kept so that the fourth frame can be played twice from the same state, with `window_full` as
  // the only difference.
  const RateState at_20 = s;
  const base::TimePoint then = now;

  round(20);  // m = 20 with room in the window: hold the rate
  EXPECT_DOUBLE_EQ(s.target, 4000);
  EXPECT_FALSE(s.last_increase);

  s = at_20;
  now = then;
  s.window_full = true;  // a frame didn't fit since the last acknowledgement
  round(20);
  // A queue of 20 ms doesn't cover the 100 ms between arrivals, so there is no saturated rate and
  // the target falls by a fifth.
  EXPECT_DOUBLE_EQ(s.target, 3200);
  EXPECT_FALSE(s.window_full);
}

TEST_F(RateStateTest, PublishingHoldsBackSmallIncreases) {
  struct Case {
    std::uint32_t published;
    double target;
    std::uint32_t expect;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 1040, 1000},
           {1000, 1050, 1050},
           {1000, 999, 999},
           {3900, 4000, 4000},  // the configured rate always passes
           {1000, 1049.6, 1050},
           {1000, 1e12, 4294967295},
       }) {
    // `configured` stays at 4000 throughout, which is why 3900 to 4000 passes though it is a rise
    // of only 2.6 %. 1049.6 passes because it is rounded to 1050 before the comparison.
    s.published = c.published;
    s.target = c.target;
    s.publish();
    EXPECT_EQ(s.published, c.expect) << c.published << " -> " << c.target;
  }
}

// At 1800 a sixth is exactly 300, where the two limits meet. 200 lies below 300, so the configured
// rate itself is the floor. 4000 / 6 is cut to 666 by integer division.
TEST_F(RateStateTest, FloorRate) {
  for (auto [configured, floor] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1800, 300}, {6000, 1000}, {200, 200}, {4000, 666}}) {
    s.configure(configured, true);
    EXPECT_EQ(s.floor_rate(), floor) << configured;
  }
}

TEST_F(RateStateTest, SendWindow) {
  struct Case {
    double target;
    std::optional<double> rtt_floor;
    std::uint64_t window;
  };
  // The rows give 0.125 * 4000 * (30 + 50) = 40000 and 0.125 * 4000 * 150 = 75000. The last two
  // would be 1000 and 10'000'000 bytes, and are moved to the lower and the upper limit.
  for (const Case& c : std::vector<Case>{
           {4000, 30, 40000},
           {4000, std::nullopt, 75000},
           {100, 30, 16384},
           {1e6, 30, 4194304},
       }) {
    s.target = c.target;
    s.rtt_window.clear();
    if (c.rtt_floor) s.rtt_window.push(*c.rtt_floor, now);
    EXPECT_EQ(s.send_window(), c.window) << c.target;
  }
}

TEST_F(RateStateTest, FitCheck) {
  s.rtt_window.push(30, now);  // window 40000 at 4000 kbit/s
  EXPECT_TRUE(s.fits(10'000'000));  // nothing in flight: any frame goes
  (void)s.append_sent(30000, now);
  // 30000 + 10000 fills the window exactly, which is allowed; one more byte is not.
  EXPECT_TRUE(s.fits(10000));
  EXPECT_FALSE(s.window_full);
  EXPECT_FALSE(s.fits(10001));
  EXPECT_TRUE(s.window_full);

  s.window_full = false;
  // These 31 frames add only 31 bytes, far from filling the window, so the refusal below comes
  // from the frame count alone.
  for (int i = 1; i < 32; ++i) (void)s.append_sent(1, now);
  EXPECT_FALSE(s.fits(0));  // 32 frames in flight
  EXPECT_TRUE(s.window_full);
}

TEST_F(RateStateTest, LossReports) {
  struct Report {
    base::Duration at;
    std::uint32_t frames;
    std::uint32_t stalled;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::optional<double> loss;  // none: no estimate
    double target;
    double packets_per_frame = 1;
  };
  // 2 of 20 is 10 %, which is not above the limit, so nothing is cut. In the third case the last
  // estimate is 3 of 20; a running total would give 13 of 30. 3 of 20 cuts 4000 by 7.5 % to 3700.
  // Reports exactly one second apart no longer join, but a second cut is then allowed. With two
  // packets a frame the same share means a loss of about 7.8 %, too little for a cut.
  for (const Case& c : std::vector<Case>{
           {"two reports within a second add up", {{0s, 10, 1}, {500ms, 10, 1}}, 0.1, 4000},
           {"reports further apart don't", {{0s, 10, 1}, {1500ms, 10, 1}}, std::nullopt, 4000},
           // The second report cuts to 3000 (50 % loss); the third, within
           // the second since that cut, only estimates.
           {"a third adds only the second's counts", {{0s, 10, 10}, {400ms, 10, 0}, {800ms, 10, 3}}, 0.15, 3000},
           {"heavy loss cuts once a second", {{0s, 20, 3}, {500ms, 20, 3}}, 0.15, 3700},
           {"and again a second later", {{0s, 20, 3}, {1s, 20, 3}}, 0.15, 3700 * 0.925},
           {"frames of two packets", {{0s, 20, 3}}, 1 - std::sqrt(0.85), 4000, 2},
           {"no frames", {{0s, 0, 0}}, std::nullopt, 4000},
           {"more stalled than counted", {{0s, 20, 21}}, std::nullopt, 4000},
           {"all stalled: the cut is half", {{0s, 20, 20}}, 1, 2000},
       }) {
    SCOPED_TRACE(c.name);
    s = RateState{t0};
    s.packets_per_frame = c.packets_per_frame;
    for (const Report& r : c.reports) s.on_report(r.frames, r.stalled, t0 + r.at);
    if (c.loss) {
      // `loss` starts at 0 and can't tell a missing estimate from a loss of none; `loss_time` can.
      ASSERT_TRUE(s.loss_time);
      EXPECT_NEAR(s.loss, *c.loss, 1e-9);
    } else {
      EXPECT_FALSE(s.loss_time);
    }
    EXPECT_NEAR(s.target, c.target, 1e-6);
  }
}

TEST_F(RateStateTest, RecentLossStopsIncreases) {
  for (double q : {0.0, 40.0, 48.0, 57.6, 0.0}) round(q, 10ms, 50'000);
  // Frames of 50'000 bytes are 42 packets and have raised the average to about 18. 5 % stalled
  // frames would then mean a loss of about 0.3 %, below the 2 % that stops increases.
  s.packets_per_frame = 1;
  s.on_report(100, 5, now);  // 5 %: no cut, but no rise for 3 s
  round(0, 10ms, 50'000);
  // Without the loss this acknowledgement would have raised the target to 3258.
  EXPECT_DOUBLE_EQ(s.target, 3200);
}

TEST_F(RateStateTest, LossNotices) {
  struct Notice {
    base::Duration at;
    Seq decoded;
    bool recovers;
  };
  struct Case {
    const char* name;
    std::vector<Notice> notices;
    std::vector<LtrSlot> slots;
    bool ltr_disabled = false;
  };
  const LtrSlot marked5{5, SlotState::Marked};
  // Cases without slots hold no reference and need a second notice. The 50 ms notice sits exactly
  // on the lower limit, which is allowed, and is measured from the first notice, not from the one
  // at 20 ms.
  for (const Case& c : std::vector<Case>{
           {"confirmed 100 ms later", {{0ms, 7, false}, {100ms, 7, true}}},
           {"not yet 20 ms later", {{0ms, 7, false}, {20ms, 7, false}, {50ms, 7, true}}},
           {"too late 6 s later: the confirmation starts again",
            {{0ms, 7, false}, {6s, 7, false}, {6100ms, 7, true}}},
           {"another frame starts again", {{0ms, 7, false}, {100ms, 8, false}, {200ms, 8, true}}},
           {"confirmed only once", {{0ms, 7, false}, {100ms, 7, true}, {200ms, 7, false}}},
           {"a held reference the controller decoded: at once", {{0ms, 7, true}}, {marked5}},
           {"a reference newer than the decoded frame is no help", {{0ms, 4, false}}, {marked5}},
           {"an invalid reference is no help", {{0ms, 7, false}}, {{5, SlotState::Invalid}}},
           {"references off", {{0ms, 7, false}}, {marked5}, true},
       }) {
    SCOPED_TRACE(c.name);
    s = RateState{t0};
    s.slots = c.slots;
    s.ltr_disabled = c.ltr_disabled;
    // The notices of a case share one state, so `first_loss` carries over from one to the next.
    // `last_recovery` stays unset, so no recovery under way can cover a notice.
    for (const Notice& n : c.notices) {
      EXPECT_EQ(s.on_lost(n.decoded, t0 + n.at), n.recovers) << n.decoded << " at " << n.at.count();
    }
  }
}

TEST_F(RateStateTest, RecoveryForgetsTheFramesAfterTheDecodedOne) {
  for (int i = 1; i <= 5; ++i) (void)s.append_sent(100 * i, now);
  // A marked reference that the controller decoded lets the first notice start the recovery.
  s.slots = {{2, SlotState::Marked}};
  ASSERT_TRUE(s.on_lost(2, now));
  EXPECT_EQ(s.recovering, 2u);
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history.back().seq, 2u);
  // Frames 1 and 2, 100 + 200 bytes, remain; frames 3 to 5 are gone.
  EXPECT_EQ(s.bytes_in_flight, 300u);
  EXPECT_TRUE(s.is_recovering());
}

TEST_F(RateStateTest, ARecoveryOnItsWayCoversLaterNotices) {
  struct Case {
    const char* name;
    RecoveryKind kind;
    Seq recovery_ref;
    base::Duration later;
    double rtt_avg;
    bool covered;
  };
  // A recovery frame 10 made at t0; the controller reports it decoded 7.
  for (const Case& c : std::vector<Case>{
           {"a keyframe within 300 ms", RecoveryKind::Keyframe, 0, 299ms, 0, true},
           {"a keyframe after 300 ms", RecoveryKind::Keyframe, 0, 300ms, 0, false},
           {"the timeout follows a long round trip", RecoveryKind::Keyframe, 0, 450ms, 200, true},
           {"a reference the controller has", RecoveryKind::LongTermReference, 6, 100ms, 0, true},
           {"a reference it never decoded", RecoveryKind::LongTermReference, 8, 100ms, 0, false},
       }) {
    SCOPED_TRACE(c.name);
    s = RateState{t0};
    s.last_recovery = c.kind;
    s.recovery_ref = c.recovery_ref;
    s.recovery_sent = t0;
    s.recovery_seq = 10;
    s.rtt_avg = c.rtt_avg;
    s.slots = {{3, SlotState::Marked}};  // would recover at once if not covered
    EXPECT_EQ(s.on_lost(7, t0 + c.later), !c.covered);
  }
  // A recovery frame not newer than the decoded one covers nothing.
  s = RateState{t0};
  s.last_recovery = RecoveryKind::Keyframe;
  s.recovery_sent = t0;
  // The controller has decoded the recovery frame itself, so this notice is about a new loss.
  s.recovery_seq = 7;
  s.slots = {{3, SlotState::Marked}};
  EXPECT_TRUE(s.on_lost(7, t0 + 10ms));
}

TEST_F(RateStateTest, ReferencePlans) {
  using P = ReferencePlan;
  const SlotState M = SlotState::Marked;
  const SlotState I = SlotState::Invalid;
  const SlotState E = SlotState::Empty;
  struct Case {
    const char* name;
    std::vector<LtrSlot> slots;
    std::uint8_t slot_count;
    std::optional<Seq> recovering;
    std::optional<Seq> highest_acked;
    std::optional<base::Duration> since_mark;
    bool ltr_disabled;
    ReferencePlan plan;
  };
  // While recovering from 10, frame 12 is too new to serve. Without a recovery, a slot that isn't
  // marked is taken before the 250 ms limit or the acknowledgements are looked at. With all slots
  // marked, 249 ms since the last mark is too soon and 250 is enough. 0xFFFF'FFF0 is 18 frames
  // older than 2, although its number is larger. In the last case two marked slots become three
  // empty ones, so the first is free.
  for (const Case& c : std::vector<Case>{
           {"recovery uses the newest marked frame the controller decoded",
            {{5, M}, {8, M}, {12, M}}, 3, 10, {}, {}, false, P::use_of(1)},
           {"the last slot of a tie", {{8, M}, {8, M}, {12, M}}, 3, 10, {}, {}, false, P::use_of(1)},
           {"an invalid slot doesn't serve", {{5, M}, {8, I}}, 2, 10, {}, {}, false, P::use_of(0)},
           {"no slot qualifies: keyframe", {{12, M}, {0, E}}, 2, 10, {}, {}, false, P::make_keyframe()},
           {"references off: keyframe", {{5, M}}, 1, 10, {}, {}, true, P::make_keyframe()},
           {"no slots: keyframe", {}, 0, 10, {}, {}, false, P::make_keyframe()},
           {"no slots, no recovery: nothing", {}, 0, {}, {}, {}, false, P::nothing()},
           {"references off, no recovery: nothing", {{0, E}}, 1, {}, {}, {}, true, P::nothing()},
           {"the first slot not marked", {{5, M}, {6, I}, {0, E}}, 3, {}, {}, {}, false, P::mark_in(1)},
           {"all marked, the last mark too recent", {{5, M}, {6, M}}, 2, {}, 9, 249ms, false, P::nothing()},
           {"all marked, nothing acknowledged", {{5, M}, {6, M}}, 2, {}, {}, 250ms, false, P::nothing()},
           {"all marked, the newest not acknowledged", {{5, M}, {9, M}}, 2, {}, 8, 250ms, false, P::nothing()},
           {"all marked: replace the oldest", {{9, M}, {5, M}, {7, M}}, 3, {}, 9, 250ms, false, P::mark_in(1)},
           {"the first of the oldest", {{5, M}, {5, M}}, 2, {}, 9, {}, false, P::mark_in(0)},
           {"oldest across the wrap", {{2, M}, {0xFFFF'FFF0u, M}}, 2, {}, 3, {}, false, P::mark_in(1)},
           {"a new slot count empties the slots", {{5, M}, {6, M}}, 3, {}, {}, 1ms, false, P::mark_in(0)},
       }) {
    SCOPED_TRACE(c.name);
    s = RateState{t0};
    s.slots = c.slots;
    s.recovering = c.recovering;
    s.highest_acked = c.highest_acked;
    // Cases without a value leave `last_mark` unset, which the plan treats as no limit.
    if (c.since_mark) s.last_mark = now - *c.since_mark;
    s.ltr_disabled = c.ltr_disabled;
    EXPECT_EQ(s.plan_references(c.slot_count, now), c.plan);
  }
}

TEST_F(RateStateTest, ANewSlotCountForgetsTheLastMark) {
  s.slots = {{5, SlotState::Marked}};
  s.last_mark = now;
  (void)s.plan_references(2, now);
  // A new slot is empty with sequence 0, so the marked frame 5 is not carried over.
  EXPECT_EQ(s.slots, (std::vector<LtrSlot>{{}, {}}));
  EXPECT_FALSE(s.last_mark);
}

TEST_F(RateStateTest, ForgetFrame) {
  for (int i = 1; i <= 3; ++i) (void)s.append_sent(100 * i, now);
  s.forget_frame(2);
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[0].seq, 1u);
  EXPECT_EQ(s.history[1].seq, 3u);
  EXPECT_EQ(s.bytes_in_flight, 400u);
  // The registered total shrinks as well, so a later frame's `registered_before` doesn't count
  // bytes that were not sent.
  EXPECT_EQ(s.bytes_registered, 400u);
  // Both calls find nothing in the history and must not subtract a size a second time.
  s.forget_frame(2);  // gone already
  s.forget_frame(9);  // never registered
  EXPECT_EQ(s.bytes_in_flight, 400u);
  EXPECT_EQ(s.bytes_registered, 400u);
}

TEST_F(RateStateTest, ResetHistory) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "forgetting the frames in flight" : "keeping them");
    s = RateState{t0};
    now = t0;
    // Frames 1 to 4 are acknowledged; the two sent after them, 5 and 6, are the 1200 bytes in
    // flight at the reset.
    for (int i = 0; i < 4; ++i) round(0);
    (void)s.append_sent(500, now);
    (void)s.append_sent(700, now);
    s.on_report(10, 1, now);
    s.packets_per_frame = 3;
    s.reset_history(forget);
    EXPECT_TRUE(s.rtt_window.empty());
    EXPECT_TRUE(s.delay_window.empty());
    EXPECT_TRUE(s.delay_history.empty());
    EXPECT_FALSE(s.last_report);
    EXPECT_EQ(s.packets_per_frame, 1.0);
    // 6 is the last frame sent before the reset, whether or not it is still in flight.
    EXPECT_EQ(s.ignore_acks_until, 6u);
    EXPECT_EQ(s.history.size(), forget ? 0u : 2u);
    EXPECT_EQ(s.bytes_in_flight, forget ? 0u : 1200u);
    EXPECT_EQ(s.last_acked, forget ? 6u : 4u);

    // Frames sent before the reset give no sample when acknowledged.
    s.on_ack(6, arrival(now, 0), now + 10ms);
    // Kept frames are trimmed by this acknowledgement but give no sample. Forgotten ones left
    // `last_acked` at 6, so `on_ack` turns it away at once. The outcome is the same.
    EXPECT_TRUE(s.rtt_window.empty());
    EXPECT_TRUE(s.history.empty());
    // Frame 7 is newer than the marker, so its acknowledgement is measured and clears the marker.
    const Seq seq = s.append_sent(100, now);
    s.on_ack(seq, arrival(now, 0), now + 10ms);
    EXPECT_EQ(s.rtt_window.size(), 1u);
    EXPECT_FALSE(s.ignore_acks_until);
  }
}

TEST_F(RateStateTest, Configure) {
  // The fourth acknowledgement lowers the target from 4000 to 3200 and leaves a hold in place.
  for (double q : {0.0, 40.0, 48.0, 57.6}) round(q);
  ASSERT_EQ(s.published, 3200u);
  s.configure(4000, false);  // same rate: the estimate stays
  EXPECT_EQ(s.published, 3200u);
  // With adaptation off the encoder gets the configured rate, while the estimate of 3200 is kept
  // for when it is turned on again.
  EXPECT_EQ(s.current(), 4000u);
  EXPECT_TRUE(s.decreasing);
  s.configure(4000, true);
  EXPECT_EQ(s.current(), 3200u);
  s.configure(6000, true);  // a new rate starts the estimate afresh
  EXPECT_EQ(s.current(), 6000u);
  EXPECT_DOUBLE_EQ(s.target, 6000);
  EXPECT_FALSE(s.decreasing);
  EXPECT_FALSE(s.hold_until);
}

TEST_F(RateStateTest, AppendSentNumbersAcrossTheWrap) {
  s.last_sent = 0xFFFF'FFFF;
  s.last_acked = 0xFFFF'FFFE;  // not yet moved: the history is empty
  // 0xFFFF'FFFF + 1 wraps to 0, an ordinary sequence number here.
  EXPECT_EQ(s.append_sent(10, now), 0u);
  EXPECT_EQ(s.last_acked, 0xFFFF'FFFFu);
  EXPECT_EQ(s.append_sent(10, now), 1u);
  // 0 is older than 1 across the wrap as well, so one acknowledgement retires both frames.
  s.on_ack(1, arrival(now, 0), now + 5ms);
  EXPECT_TRUE(s.history.empty());
}

}  // namespace
}  // namespace quillet::link::flow
