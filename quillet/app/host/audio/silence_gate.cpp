/*
 * Judges a frame by its samples' magnitude and counts silent frames in a row to decide when
 * sending stops.
 */
#include "quillet/app/host/audio/silence_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::audio {

bool is_silent(std::span<const float> frame) {
  // An empty frame counts as silent, a NaN sample doesn't.
  return std::ranges::all_of(frame, [](float s) { return std::fabs(s) <= 0x1p-15F; });
}

SilenceGate::Decision SilenceGate::admit(bool silent) {
  if (!silent) {
    silent_ = 0;
    const bool start = !active_;
    active_ = true;
    return {true, start};
  }
  if (silent_ < std::numeric_limits<std::uint32_t>::max()) ++silent_;
  if (!active_) return {};
  // This frame is already counted, so the 15th still goes and the 16th closes the gate.
  if (silent_ > kSilentFramesSent) {
    active_ = false;
    return {};
  }
  return {true, false};
}

}  // namespace quillet::audio
