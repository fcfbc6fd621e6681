// The video frames of one stream written but not yet acknowledged, each with
// the QUIC stream that carried it, so that a loss report can cancel the
// frames sent after it. The media writer adds; the receive loop trims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::host {

// Beyond this many unacknowledged frames the oldest is forgotten.
inline constexpr std::size_t kInFlightLimit = 128;

// Wrap-around order of frame sequence numbers: `a` is after `b` when a - b,
// read as a signed 32-bit number, is positive.
[[nodiscard]] constexpr bool seq_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

class InFlightFrames {
 public:
  // Remembers a written frame; the oldest entry leaves (its stream is not
  // reset) when the list is full.
  void add(std::uint32_t seq, quic::SendStream stream);
  // Forgets every frame up to and including `seq`, from the front, stopping
  // at the first later one.
  void acknowledge(std::uint32_t seq);
  // Resets (code 0) and forgets every frame after `decoded`; the count.
  std::size_t abandon_frames_after(std::uint32_t decoded);

  [[nodiscard]] std::deque<std::uint32_t> sequences() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint32_t, quic::SendStream>> frames_;  // guarded by mutex_, oldest first
};

}  // namespace quillet::link::host
