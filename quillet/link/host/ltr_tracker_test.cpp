// Registering encoded frames: numbers, references, slots and recoveries.
#include "quillet/link/host/ltr_tracker.hpp"

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::link::host {
namespace {

using namespace std::chrono_literals;
using flow::LtrReport;
using flow::LtrSlot;
using flow::RateState;
using flow::ReferencePlan;
using flow::SlotState;

constexpr SlotState M = SlotState::Marked;
constexpr SlotState I = SlotState::Invalid;
constexpr SlotState E = SlotState::Empty;

// Calls the overload that takes the state directly, so tests can set slots, numbers and recovery
// by hand without a RateControl or its lock.
class LtrTrackerTest : public ::testing::Test {
 protected:
  FrameReference record(std::uint64_t size = 1000, bool keyframe = false, ReferencePlan plan = {},
                        std::optional<LtrReport> report = std::nullopt) {
    return LtrTracker::record_frame(s, now, size, keyframe, plan, report);
  }

  const base::TimePoint t0 = base::TimePoint{} + 1h;
  // One second after the state was created, so a time stamped by a frame can't be confused with
  // the starting time.
  base::TimePoint now = t0 + 1s;
  RateState s{t0};
};

TEST_F(LtrTrackerTest, FramesFollowEachOther) {
  EXPECT_EQ(record(700), (FrameReference{1, std::nullopt}));
  EXPECT_EQ(record(300), (FrameReference{2, 1}));
  ASSERT_EQ(s.history.size(), 2u);
  // The bytes registered before this frame, 700, without its own 300.
  EXPECT_EQ(s.history[1].registered_before, 700u);
  EXPECT_EQ(s.history[1].at, now);
  EXPECT_EQ(s.bytes_in_flight, 1000u);
  EXPECT_EQ(s.bytes_registered, 1000u);
  EXPECT_EQ(s.last_registered, 2u);

  // Across the wrap of the numbers.
  s.last_sent = 0xFFFF'FFFF;
  // Both are set because the new number follows from `last_sent` and the reference from
  // `last_registered`. The number after 0xFFFFFFFF is 0, which is an ordinary frame and a valid
  // reference.
  s.last_registered = 0xFFFF'FFFF;
  EXPECT_EQ(record(), (FrameReference{0, 0xFFFF'FFFF}));
  EXPECT_EQ(record(), (FrameReference{1, 0}));
}

// The average moves a tenth of the way to each frame's packet count, at 1200 bytes a packet,
// rounded up and at least one. From 1.0, 1201 bytes make 2 packets and 0.9 + 0.2 = 1.1; 12000
// bytes make 10 and 0.9 + 1.0 = 1.9.
TEST_F(LtrTrackerTest, PacketsPerFrame) {
  for (auto [size, average] : std::vector<std::pair<std::uint64_t, double>>{
           {1200, 1.0}, {1201, 1.1}, {0, 1.0}, {12000, 1.9}}) {
    s.packets_per_frame = 1.0;
    (void)record(size);
    EXPECT_DOUBLE_EQ(s.packets_per_frame, average) << size;
  }
}

// A plain frame goes first and takes number 1, so the keyframe is 2 and would have a frame to
// refer to if it weren't a keyframe. Slot 0 is filled again because the encoder reports marking
// the keyframe there.
TEST_F(LtrTrackerTest, AKeyframeEmptiesTheSlotsAndEndsARecovery) {
  s.slots = {{3, M}, {4, I}, {5, M}};
  s.recovering = 4;
  s.first_loss = flow::FirstLoss{4, t0};
  (void)record();
  const FrameReference f = record(5000, true, ReferencePlan::make_keyframe(), LtrReport{0, 0});
  EXPECT_EQ(f, (FrameReference{2, std::nullopt}));
  EXPECT_EQ(s.slots, (std::vector<LtrSlot>{{2, M}, {0, E}, {0, E}}));
  EXPECT_FALSE(s.recovering);
  EXPECT_FALSE(s.first_loss);
  EXPECT_EQ(s.last_recovery, flow::RecoveryKind::Keyframe);
  EXPECT_EQ(s.recovery_seq, 2u);
  EXPECT_EQ(s.recovery_sent, now);
}

// The plan names slot 2, which holds frame 5, and the report's 0b100 has only that bit set. Frame
// 10 thus refers to 5 instead of 9, and slot 0 turns invalid but keeps its number 3.
TEST_F(LtrTrackerTest, RecoveryFromTheWantedSlotIsConfirmed) {
  s.slots = {{3, M}, {0, E}, {5, M}, {6, I}};
  s.last_sent = 9;
  s.last_registered = 9;
  s.recovering = 7;
  const FrameReference f = record(1000, false, ReferencePlan::use_of(2), LtrReport{std::nullopt, 0b100});
  EXPECT_EQ(f, (FrameReference{10, 5}));
  EXPECT_EQ(s.slots, (std::vector<LtrSlot>{{3, I}, {0, E}, {5, M}, {6, I}}));
  EXPECT_FALSE(s.recovering);
  EXPECT_FALSE(s.ltr_disabled);
  EXPECT_EQ(s.last_recovery, flow::RecoveryKind::LongTermReference);
  EXPECT_EQ(s.recovery_ref, 5u);
  EXPECT_EQ(s.recovery_seq, 10u);
}

// All cases plan slot 2 and each breaks one condition of the confirmation: another bit is set, the
// report is missing, the slot is empty or it doesn't exist.
TEST_F(LtrTrackerTest, ARecoveryTheEncoderDidNotMakeTurnsReferencesOff) {
  struct Case {
    const char* name;
    std::vector<LtrSlot> slots;
    std::optional<LtrReport> report;
    const char* report_text;
  };
  for (const Case& c : std::vector<Case>{
           {"more than the slot used", {{1, M}, {2, M}, {5, M}}, LtrReport{std::nullopt, 0b110}, "used 0x0006"},
           {"no report", {{1, M}, {2, M}, {5, M}}, std::nullopt, "report=none"},
           {"the slot is empty", {{1, M}, {2, M}, {0, E}}, LtrReport{std::nullopt, 0b100}, "used 0x0004"},
           {"no such slot", {{1, M}, {2, M}}, LtrReport{std::nullopt, 0b100}, "used 0x0004"},
       }) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    s = RateState{t0};
    s.slots = c.slots;
    s.last_sent = 9;
    s.last_registered = 9;
    s.recovering = 7;
    const FrameReference f = record(1000, false, ReferencePlan::use_of(2), c.report);
    // The reference falls back to the frame registered before, 9.
    EXPECT_EQ(f, (FrameReference{10, 9}));
    EXPECT_TRUE(s.ltr_disabled);
    EXPECT_TRUE(s.recovering);  // the next plan asks for a keyframe
    // A recovery that failed must leave the slots untouched.
    EXPECT_EQ(s.slots, c.slots);
    EXPECT_EQ(s.plan_references(static_cast<std::uint8_t>(c.slots.size()), now), ReferencePlan::make_keyframe());
    const auto lines = log.lines_with("the encoder didn't recover from the long-term reference frame, using keyframes");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.report_text), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("slot=2"), std::string::npos) << lines[0];
  }
}

// With two slots, a mark in slot 1 is stored under the frame's number, while one in slot 2 is out
// of range and dropped.
TEST_F(LtrTrackerTest, MarksFollowTheReport) {
  s.slots = {{0, E}, {0, E}};
  (void)record(1000, false, ReferencePlan::mark_in(1), LtrReport{1, 0});
  EXPECT_EQ(s.slots, (std::vector<LtrSlot>{{0, E}, {1, M}}));
  EXPECT_EQ(s.last_mark, now);
  // A slot beyond the encoder's is ignored; a plan without a mark leaves the time.
  now += 1s;
  (void)record(1000, false, ReferencePlan::nothing(), LtrReport{2, 0});
  EXPECT_EQ(s.slots, (std::vector<LtrSlot>{{0, E}, {1, M}}));
  // The clock moved on by a second, but the time of the first mark stays.
  EXPECT_EQ(s.last_mark, now - 1s);
}

// The recovery cycle through the stream's lock: a loss, the plan, the frame.
TEST(LtrTrackerCycleTest, ALossRecoversFromAHeldReference) {
  base::ManualClock clock;
  flow::RateControl control(clock);
  // Plans for an encoder with two slots, then registers a frame of 1000 bytes under that same
  // plan, as the two calls belong together.
  auto encode = [&](bool keyframe, std::optional<LtrReport> report) {
    const ReferencePlan plan = control.plan_references(2);
    return std::pair{plan, LtrTracker::record_frame(control, 1000, keyframe, plan, report)};
  };

  // On a fresh stream the first two plans fill the slots in turn: frame 1 goes to slot 0 and frame
  // 2 to slot 1.
  auto [plan1, f1] = encode(true, LtrReport{0, 0});
  EXPECT_EQ(plan1, ReferencePlan::mark_in(0));
  EXPECT_EQ(f1.seq, 1u);
  auto [plan2, f2] = encode(false, LtrReport{1, 0});
  EXPECT_EQ(plan2, ReferencePlan::mark_in(1));
  (void)encode(false, std::nullopt);

  // Taken before the loss, so that the single change expected at the end is the loss itself.
  const std::uint32_t changes = control.changes();
  EXPECT_TRUE(control.on_lost(2));  // frame 2 is held: no confirmation needed
  EXPECT_TRUE(control.is_recovering());
  EXPECT_EQ(control.snapshot().history.size(), 2u);  // frame 3 won't be acknowledged

  auto [plan4, f4] = encode(false, LtrReport{std::nullopt, 0b10});
  // Slot 1 holds frame 2, the one known to have arrived, so frame 4 is predicted from 2 and skips
  // the lost 3.
  EXPECT_EQ(plan4, ReferencePlan::use_of(1));
  EXPECT_EQ(f4, (FrameReference{4, 2}));
  EXPECT_FALSE(control.is_recovering());
  EXPECT_EQ(control.changes(), changes + 1) << "registering frames wakes nobody";

  // The same loss again, while the recovery frame is on its way: nothing more.
  EXPECT_FALSE(control.on_lost(2));
}

}  // namespace
}  // namespace quillet::link::host
