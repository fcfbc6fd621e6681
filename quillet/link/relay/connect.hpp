// Making the connection to the relay server: resolve, race attempts to its
// addresses, open the control stream, exchange hellos, check the pin and the
// protocol version. Every failure leaves as an error carrying a Problem.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect_attempt.hpp"
#include "quillet/link/relay/address.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/link/relay/server_pin.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::relay {

struct RelayConnection {
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection connection;
  std::shared_ptr<quic::PunchSocket> punch;
  quic::SendStream control_send;
  quic::RecvStream control_recv;
  Fingerprint fingerprint;
  proto::ServerHello hello;
};

// Time and chance for the procedure; tests pass a manual clock and shorter
// bounds.
struct ConnectContext {
  base::Clock& clock = base::system_clock();
  base::Random& random = base::secure_random();
  base::Duration stagger = std::chrono::milliseconds(250);
  base::Duration deadline = std::chrono::seconds(8);
  base::Duration hello_deadline = std::chrono::seconds(8);
};

[[nodiscard]] Awaitable<Result<RelayConnection>> connect_relay(const RelayServer& server, proto::PeerRole role,
                                                               std::optional<proto::ServerRequest> first,
                                                               ConnectContext ctx = {});

}  // namespace quillet::link::relay
