// One connection of the host to the relay server, from the first packet to
// the end: register (getting or keeping the control code), announce the
// code, then serve the server's messages, the local user's commands and the
// sessions of the controllers that connect, until the connection fails or
// the user asks for a new code. The runner calls it again and again; what
// must outlive one connection lives in `HostLink`, which the runner owns.
//
// Deadlines: the registration answer within 10 s of the reader's start;
// when the control stream ends before it, the close reason within 2 s more.
// On NewCode the sessions get 800 ms to end, then giving up the code and the
// server's close get 2 s. After registration nothing has a deadline of its
// own: a dead relay shows as a closed connection or an ended stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/direct/candidates.hpp"
#include "quillet/link/host/command.hpp"
#include "quillet/link/host/gate.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/link/host/server_connection.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::link::host {

inline constexpr base::Duration kRegistrationWait = std::chrono::seconds(10);
inline constexpr base::Duration kCloseReasonWait = std::chrono::seconds(2);
inline constexpr base::Duration kSessionsEndWait = std::chrono::milliseconds(800);
inline constexpr base::Duration kGiveUpCodeWait = std::chrono::seconds(2);

// The connection's signal to its sessions: each holds a receiver and reacts
// to the next command sent after it started; the sender's end (the
// connection's end) closes it.
using EndSignal = base::WatchReceiver<std::optional<HostCommand>>;

// What one controller's session starts with.
struct SessionStart {
  quic::Connection connection;  // the relay connection
  std::shared_ptr<lanes::LaneRouter> router;
  // The connection's acceptor of direct paths; none when it couldn't be
  // prepared, and then the session offers none.
  std::shared_ptr<direct::DirectHost> direct_host;
  std::uint32_t code = 0;  // this registration's control code
  EndSignal end_signal;
  std::shared_ptr<HostHandler> handler;
  proto::ServerMsg::Incoming incoming;
  // How the session's direct path gathers the addresses it offers.
  direct::CandidateSystem candidates;
};

// One controller's session on the host: the end-to-end acceptance, then the
// desktop session; completes when the session ends. Cancelled when the
// connection ends.
using HostSessionFactory = std::function<base::Awaitable<void>(SessionStart)>;

// The registration the next connection presents, and whether it should ask
// for a new secret; read and updated by each connection.
struct PreviousRegistration {
  std::optional<ControlCode> code;
  bool rekey_pending = false;
};

// What outlives one connection. The runner owns it and lends it to each.
struct HostLink {
  std::shared_ptr<ServerConnector> connector;
  PreviousRegistration previous;
  bool can_save = false;  // config.toml's place is known
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<HostHandler> handler;
  std::shared_ptr<SavedCode> saved_code;
  std::shared_ptr<GateHooks> gate;
  HostSessionFactory sessions;
  base::Receiver<HostCommand> commands;  // kept across connections
  base::Clock* clock = &base::system_clock();
  base::Random* random = &base::secure_random();
  // The machine's interfaces for the sessions' direct paths; without an
  // enumerator only the route probes' addresses are offered.
  direct::CandidateSystem candidates;
};

// Writes the server state into the status. The value is stored every time;
// only a change (of kind, or of the Problem while disconnected) bumps the
// counter and wakes the watchers.
void set_server_state(StatusCell& status, const ServerState& state);

// One connection. Success only after NewCode (the runner then reconnects at
// once); otherwise the error, which carries a Problem or is reported as the
// server lost with its chain text.
[[nodiscard]] base::Awaitable<base::Result<void>> link_host_loop(HostLink& link);

}  // namespace quillet::link::host
