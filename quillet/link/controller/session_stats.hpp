// What a controller session measures of itself: written by the receive
// loop, read and partly reset by the statistics and report ticks. Every
// field under the one lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "quillet/base/clock.hpp"

namespace quillet::link::controller {

struct SessionStats {
  explicit SessionStats(base::TimePoint started) : last_heard(started) {}

  std::mutex mutex;
  std::optional<float> rtt_ms;         // smoothed round trip
  std::optional<float> rtt_sample_ms;  // the last sample
  std::optional<float> jitter_ms;
  base::TimePoint last_heard;          // the host's last message, pong, audio or video
  std::array<std::uint32_t, 4> stream_frames{};  // handed to the console since the last tick
  std::uint64_t bytes = 0;             // video and audio since the last tick
  std::uint64_t frames = 0;            // video since the session started
  std::uint32_t report_frames = 0;     // taken in by the video lanes since the last tick
  std::uint32_t report_stalled = 0;
  std::uint32_t skipped = 0;           // arrived but not handed on, since the last tick
  float stall_pct = 0;
  std::uint16_t width = 0;             // of stream 0's last frame
  std::uint16_t height = 0;
  bool direct = false;                 // whether the last frame came over the direct path

  // The host was heard from at `now`.
  void heard(base::TimePoint now) {
    std::lock_guard lock(mutex);
    last_heard = now;
  }
};

}  // namespace quillet::link::controller
