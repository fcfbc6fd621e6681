// Long-term references between a stream's rate state and its encoder: what
// the next frame should do, and what the encoder says it did.
#pragma once

#include <cstdint>
#include <optional>

namespace quillet::link::flow {

// The plan for the next frame: at most one of keyframe, mark (store the frame
// in `mark_slot`) and use (predict it from `use_slot` only); all clear is
// "nothing special".
struct ReferencePlan {
  bool keyframe = false;
  bool mark = false;
  std::uint8_t mark_slot = 0;
  bool use = false;
  std::uint8_t use_slot = 0;

  [[nodiscard]] static constexpr ReferencePlan nothing() { return {}; }
  [[nodiscard]] static constexpr ReferencePlan make_keyframe() { return {.keyframe = true}; }
  [[nodiscard]] static constexpr ReferencePlan mark_in(std::uint8_t slot) {
    return {.mark = true, .mark_slot = slot};
  }
  [[nodiscard]] static constexpr ReferencePlan use_of(std::uint8_t slot) {
    return {.use = true, .use_slot = slot};
  }
  friend constexpr bool operator==(const ReferencePlan&, const ReferencePlan&) = default;
};

// What an encoder did with long-term references for one frame; encoders
// without them give no report at all.
struct LtrReport {
  std::optional<std::uint8_t> marked;  // the slot this frame was stored into
  std::uint16_t used = 0;              // bit n: predicted from slot n
  friend constexpr bool operator==(const LtrReport&, const LtrReport&) = default;
};

}  // namespace quillet::link::flow
