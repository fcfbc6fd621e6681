// The controller's handshake after the relay granted the session: the shell
// around ControllerHandshake that waits for the host's Control lane, opens
// its own, reads the answers and writes the HandshakeFinish and the
// confirmation.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/handshake/controller_handshake.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::handshake {

// The granted session on the controller's relay connection.
// Pass it as a named variable: g++ 12 destroys a braced temporary argument
// of a co_awaited call twice.
struct ControllerEstablishInput {
  quic::Connection connection;
  std::shared_ptr<lanes::LaneRouter> router;
  std::uint64_t session_id = 0;
  base::Clock* clock = &base::system_clock();
};

// An established session: the keys, the session's lane channels, the
// controller's Control lane (after its handshake frames) and Bulk lane, and
// the host's Control lane, positioned after the last answer, for the
// session's Control merger to take as its relay stream.
struct ControllerEstablished {
  ControllerResult result;
  lanes::SessionLanes lanes;
  quic::SendStream control;
  quic::SendStream bulk;
  lanes::IncomingLane peer_control;
};

// Registers the session and runs the rest of the handshake. Errors that the
// console shows as a particular problem carry a proto::Problem.
[[nodiscard]] base::Awaitable<base::Result<ControllerEstablished>> establish_handshake(
    ControllerHandshake handshake, ControllerEstablishInput input);

}  // namespace quillet::link::handshake
