// The host's handshake on the session's Control lanes: the shell around
// HostHandshake that opens the lanes, writes the answers and waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/handshake/host_handshake.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::handshake {

// One incoming session as the relay announced it.
// Pass it as a named variable: g++ 12 destroys a braced temporary argument
// of a co_awaited call twice.
struct HostAcceptInput {
  quic::Connection connection;  // to the relay
  std::shared_ptr<lanes::LaneRouter> router;
  std::uint64_t session_id = 0;
  Bytes init;  // the controller's HandshakeInit
  std::shared_ptr<HostPolicy> policy;
  base::Clock* clock = &base::system_clock();
};

// An accepted controller: the keys and intro, the session's lane channels,
// the host's Control lane (after its answers), and with First and Pairing the
// controller's Control lane, positioned after the HandshakeFinish, for the
// session's Control merger to take as its relay stream. With Known the host
// reads nothing: the controller's lane is still in the session's channel.
struct HostAccepted {
  HostResult result;
  lanes::SessionLanes lanes;
  quic::SendStream control;
  std::optional<lanes::IncomingLane> peer_control;
};

// Registers the session, opens the host's Control lane first and runs the
// handshake. Every refusal is answered before the error is returned; a
// failure drops the registration and the lanes.
[[nodiscard]] base::Awaitable<base::Result<HostAccepted>> accept_handshake(HostAcceptInput input);

}  // namespace quillet::link::handshake
