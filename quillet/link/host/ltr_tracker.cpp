/*
 * Gives each encoded frame its number and reference, then brings the stream's long-term slots in
 * line with what the encoder did. A keyframe clears slots and recovery, a planned recovery is
 * either confirmed or turns long-term references off, and only then is a new mark stored. The
 * overload taking the control runs the other one under its lock.
 */
#include "quillet/link/host/ltr_tracker.hpp"

#include <fmt/format.h>

#include "quillet/base/log.hpp"

namespace quillet::link::host {

namespace {

const base::log::Target kLog{"quillet_link::host::ltr"};

using flow::LtrSlot;
using flow::SlotState;

std::string report_text(const std::optional<flow::LtrReport>& report) {
  if (!report) return "none";
  const std::string marked = report->marked ? fmt::format("{}", *report->marked) : "none";
  return fmt::format("marked {} used {:#06x}", marked, report->used);
}

}  // namespace

FrameReference LtrTracker::record_frame(flow::RateControl& control, std::uint64_t size, bool keyframe,
                                        const flow::ReferencePlan& plan,
                                        const std::optional<flow::LtrReport>& report) {
  return control.with_state([&](flow::RateState& state, base::TimePoint now) {
    return record_frame(state, now, size, keyframe, plan, report);
  });
}

FrameReference LtrTracker::record_frame(flow::RateState& state, base::TimePoint now, std::uint64_t size,
                                        bool keyframe, const flow::ReferencePlan& plan,
                                        const std::optional<flow::LtrReport>& report) {
  const flow::Seq seq = state.append_sent(size, now);
  // Read before this frame replaces it below; an ordinary frame is predicted from the one before.
  std::optional<flow::Seq> reference = state.last_registered;

  if (keyframe) {
    state.slots.assign(state.slots.size(), LtrSlot{});
    state.recovering.reset();
    state.first_loss.reset();
    state.last_recovery = flow::RecoveryKind::Keyframe;
    state.recovery_sent = now;
    state.recovery_seq = seq;
    reference.reset();
  } else if (plan.use) {
    const std::uint8_t k = plan.use_slot;
    // The report must name the planned slot and no other: for slot 2 `used` has to be 0b100, and
    // 0b110 fails. The modulo keeps the shift within 16 bits.
    const bool recovered = k < state.slots.size() && state.slots[k].state != SlotState::Empty && report &&
                           report->used == (1u << (k % 16));
    if (recovered) {
      const flow::Seq ref = state.slots[k].seq;
      for (std::size_t i = 0; i < state.slots.size(); ++i) {
        // The slots keep their numbers but can't serve as references any more; empty ones stay
        // empty.
        if (i != k && state.slots[i].state != SlotState::Empty) state.slots[i].state = SlotState::Invalid;
      }
      state.recovering.reset();
      state.last_recovery = flow::RecoveryKind::LongTermReference;
      state.recovery_ref = ref;
      state.recovery_sent = now;
      state.recovery_seq = seq;
      reference = ref;
    } else {
      QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("report", report_text(report)), base::log::field("slot", k)}),
                  "the encoder didn't recover from the long-term reference frame, using keyframes");
      // `recovering` stays set, so the next plan asks for a keyframe.
      state.ltr_disabled = true;
    }
  }

  // Comes after the clearing above, so a keyframe can mark itself: frame 2 marked in slot 0 leaves
  // that slot filled and the others empty.
  if (report && report->marked && *report->marked < state.slots.size()) {
    state.slots[*report->marked] = LtrSlot{seq, SlotState::Marked};
  }
  // Follows the plan, not the report, so a mark the encoder skipped still counts as tried.
  if (plan.mark) state.last_mark = now;
  state.last_registered = seq;
  return {seq, reference};
}

}  // namespace quillet::link::host
