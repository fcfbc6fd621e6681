// What the host session's receive loop and the path logic tell the rate
// control of a session's video streams. One object covers the four streams;
// a stream index outside them is ignored (`on_lost` answers false).
#pragma once

#include <cstdint>

namespace quillet::link::flow {

class FlowFeedback {
 public:
  virtual ~FlowFeedback() = default;
  // The controller received frame `seq` of `stream` at `arrived_us` on its own clock.
  virtual void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) = 0;
  // Forgets the delay measurements of every stream (the path changed); with
  // `forget_in_flight` also the frames still in flight.
  virtual void reset_history(bool forget_in_flight) = 0;
  // The controller lost frames of `stream` after `decoded`; true when a
  // recovery starts.
  [[nodiscard]] virtual bool on_lost(std::uint8_t stream, std::uint32_t decoded) = 0;
  // The controller's video report: of `frames` frames counted, `stalled` stalled.
  virtual void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) = 0;
};

}  // namespace quillet::link::flow
