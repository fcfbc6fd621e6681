/*
 * Passes feedback to the rate state of the stream it names and drops calls whose index is out of
 * range, while a history reset goes to all the streams.
 */
#include "quillet/link/flow/session_flow.hpp"

namespace quillet::link::flow {

SessionFlow::SessionFlow(base::Clock& clock) {
  for (auto& s : streams_) s = std::make_shared<RateControl>(clock);
}

RateControl* SessionFlow::find(std::uint8_t stream) const {
  if (stream >= kStreams) return nullptr;
  return streams_[stream].get();
}

void SessionFlow::on_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived_us) {
  if (RateControl* s = find(stream)) s->on_ack(seq, arrived_us);
}

void SessionFlow::reset_history(bool forget_in_flight) {
  for (const auto& s : streams_) s->reset_history(forget_in_flight);
}

bool SessionFlow::on_lost(std::uint8_t stream, std::uint32_t decoded) {
  RateControl* s = find(stream);
  // An index of 4 or more gives false, and no stream's loss state is touched.
  return s != nullptr && s->on_lost(decoded);
}

void SessionFlow::on_report(std::uint8_t stream, std::uint32_t frames, std::uint32_t stalled) {
  if (RateControl* s = find(stream)) s->on_report(frames, stalled);
}

}  // namespace quillet::link::flow
