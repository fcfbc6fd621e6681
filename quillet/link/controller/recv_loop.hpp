// The receive half of a controller session, as far as the session needs it
// before it shows anything: host messages from the Control and Bulk lanes
// and control datagrams. Every message and every Pong tells that the host
// is alive; Hello goes to the console; Bye and the Control lane's end end
// the session. What the session can't show yet (video, sound, cursors,
// clipboard, files, direct-path offers, probes) is read and left aside, so
// that no source backs up.
#pragma once

#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/controller/receiver.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::controller {

struct ReceiveParts {
  SessionReceiver receiver;
  base::Sender<proto::DirectOffer> direct_offers;  // to the direct-path task, bounded
};

// The Problem a host's goodbye names: Kicked, CodeChanged, or HostEnded for
// a reason this version doesn't know (logged).
[[nodiscard]] proto::Problem bye_problem(proto::ByeReason reason, std::uint32_t sid);

// Returns only with the error that ends the session: "control stream ended",
// a lane's error, or the Problem of the host's Bye.
[[nodiscard]] base::Awaitable<base::Result<void>> recv_loop(ReceiveParts& parts, const SessionContext& ctx);

}  // namespace quillet::link::controller
