// The feedback of a session's four video streams: the host session's receive
// loop hands it the controller's acknowledgements, loss notices and reports,
// the paths logic its history resets. Each stream's state is shared with that
// stream's encoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quillet/base/clock.hpp"
#include "quillet/link/flow/feedback.hpp"
#include "quillet/link/flow/rate_control.hpp"

namespace quillet::link::flow {

class SessionFlow final : public FlowFeedback {
 public:
  static constexpr std::size_t kStreams = 4;

  // Four states at their initial values, counting send times from now.
  explicit SessionFlow(base::Clock& clock = base::system_clock());

  // The state of stream `index`, which must be below kStreams.
  [[nodiscard]] const std::shared_ptr<RateControl>& stream(std::size_t index) const { return streams_.at(index); }

  void on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) override;
  void reset_history(bool forget_in_flight) override;
  [[nodiscard]] bool on_lost(std::uint8_t stream, std::uint32_t decoded) override;
  void on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) override;

 private:
  // None for a stream index the peer made up.
  [[nodiscard]] RateControl* find(std::uint8_t stream) const;

  std::array<std::shared_ptr<RateControl>, kStreams> streams_;
};

}  // namespace quillet::link::flow
