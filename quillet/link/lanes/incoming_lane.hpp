// An accepted lane on its way to the session: the receive stream, positioned
// after the lane header, and the path it came on.
#pragma once

#include <utility>

#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::lanes {

using proto::LaneKind;
using proto::LaneSource;

struct IncomingLane {
  quic::RecvStream stream;
  LaneSource source = LaneSource::Relay;

  IncomingLane(quic::RecvStream s, LaneSource from) : stream(std::move(s)), source(from) {}
  // What proto::deliver_lane hands over.
  IncomingLane(std::pair<quic::RecvStream, LaneSource>&& p)  // NOLINT: implicit on purpose
      : stream(std::move(p.first)), source(p.second) {}
};

}  // namespace quillet::link::lanes
