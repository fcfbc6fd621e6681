// A relay in process and a host and a controller that reach each other
// through it: the starting point of tests of sessions.
//
// The relay listens on a free loopback port with a fresh certificate. A pair
// is a host registered over its own relay connection (with a lane router of
// its own) and a controller connected through a ControllerLink, whose
// published link carries the controller's connection and router. Close
// pairs and the fixture while the runtime still runs, so that their tasks end
// before what they use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "tools/relay/server.hpp"

namespace quillet::tools::relay::testing {

struct SessionPair {
  link::relay::RelayConnection host;
  std::shared_ptr<link::lanes::LaneRouter> host_router;
  std::uint32_t code = 0;  // the host's control code
  proto::ServerMsg::Incoming incoming;
  // The controller's side: its link, published with connection and router.
  std::shared_ptr<link::relay::ControllerLink> controller_link;
  std::shared_ptr<link::relay::PublishedLink> controller;
  proto::SessionGrant grant;
  base::TaskHandle controller_task;

  // Ends the controller link's task and closes both connections.
  base::Awaitable<void> close();
};

// A host registered with the relay: its connection, a lane router of its
// own and the control code the relay gave it.
struct RegisteredHost {
  link::relay::RelayConnection conn;
  std::shared_ptr<link::lanes::LaneRouter> router;
  std::uint32_t code = 0;
};
[[nodiscard]] base::Awaitable<base::Result<RegisteredHost>> register_host(link::relay::RelayServer server);

// The next message on a peer's control stream; an error once the stream has
// ended or carries something unreadable.
[[nodiscard]] base::Awaitable<base::Result<proto::ServerMsg>> next_server_msg(link::relay::RelayConnection& c);

class SessionFixture {
 public:
  // Tests and benchmarks register a host for each pair, all from one
  // address: new codes are not what they measure, and `start` lifts their
  // rate. A test of the relay's limits gives the options it needs.
  [[nodiscard]] static base::Result<std::unique_ptr<SessionFixture>> start(base::Executor ex);
  [[nodiscard]] static base::Result<std::unique_ptr<SessionFixture>> start(base::Executor ex, RelayOptions options);

  [[nodiscard]] link::relay::RelayServer server() const;
  // Registers a host, connects a controller with `init` and `resume` and
  // waits for the grant and the host's Incoming, which name one session id.
  [[nodiscard]] base::Awaitable<base::Result<SessionPair>> pair(Bytes init = {1},
                                                                std::optional<proto::RelaySecret> resume = {});
  // Stops the relay and waits for its tasks to end (on the relay's executor).
  base::Awaitable<void> close();

 private:
  std::unique_ptr<Relay> relay_;
  quic::Fingerprint fingerprint_{};
};

}  // namespace quillet::tools::relay::testing
