// Whether a 20 ms frame is sent: sound always is, and so are the first 15
// silent frames after it (300 ms), so that a sound fades out rather than
// stopping; after that nothing goes until the next sound, whose first packet
// carries the start flag.
#pragma once

#include <cstdint>
#include <span>

namespace quillet::audio {

// Every sample at most 2^-15 in magnitude.
[[nodiscard]] bool is_silent(std::span<const float> frame);

class SilenceGate {
 public:
  struct Decision {
    bool send = false;
    bool start = false;
  };
  [[nodiscard]] Decision admit(bool silent);
  [[nodiscard]] bool active() const { return active_; }
  void reset() {
    silent_ = 0;
    active_ = false;
  }

 private:
  static constexpr std::uint32_t kSilentFramesSent = 15;
  std::uint32_t silent_ = 0;  // consecutive silent frames, saturating
  bool active_ = false;
};

}  // namespace quillet::audio
