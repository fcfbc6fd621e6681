// Numbers a video stream's encoded frames and keeps its long-term reference
// slots: the step between encoding a frame and sending it. A recovery planned
// by the stream's `RateControl` is confirmed here when the encoder reports it
// predicted the frame from the planned slot alone; when it didn't, long-term
// references are off for the rest of the stream and recoveries take
// keyframes.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/link/flow/rate_control.hpp"
#include "quillet/link/flow/rate_state.hpp"
#include "quillet/link/flow/reference.hpp"

namespace quillet::link::host {

// A registered frame: its number and the frame it is predicted from (none
// for a keyframe).
struct FrameReference {
  flow::Seq seq = 0;
  std::optional<flow::Seq> reference;
  friend constexpr bool operator==(const FrameReference&, const FrameReference&) = default;
};

class LtrTracker {
 public:
  // Registers an encoded frame of `size` bytes (as it will be sent, header
  // included) under the stream's lock. `keyframe` is what the encoder made,
  // `plan` the plan it was given and `report` what it says it did (none from
  // encoders without long-term references). Doesn't wake waiting senders: a
  // new frame in flight gives nobody room.
  [[nodiscard]] static FrameReference record_frame(flow::RateControl& control, std::uint64_t size, bool keyframe,
                                                   const flow::ReferencePlan& plan,
                                                   const std::optional<flow::LtrReport>& report);
  // The same on a state the caller holds locked.
  [[nodiscard]] static FrameReference record_frame(flow::RateState& state, base::TimePoint now, std::uint64_t size,
                                                   bool keyframe, const flow::ReferencePlan& plan,
                                                   const std::optional<flow::LtrReport>& report);
};

}  // namespace quillet::link::host
