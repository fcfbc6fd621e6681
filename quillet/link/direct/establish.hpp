// The controller's half of the direct path: one task per session, for the
// session's whole life, that answers each of the host's offers and tries to
// reach the host directly.
//
// The controller never starts a round itself; the host decides when to
// offer, punches, and moves media (its own task). Here, per offer:
//   gathering    our candidates, then the answer (round echoed, our
//                fingerprint) through the answer sink
//   connecting   every usable host address at once from the relay endpoint,
//                the host pinned by its offered fingerprint, 8 s at most
//   opening lane the Control lane tells the host which connection we kept
//   up           the host's lanes accepted, the path installed with its
//                writer, until the connection closes or a newer offer comes
//   tearing down the path cleared, its tasks dropped, the connection closed
// A failed round is a debug line; the session stays on the relay. A newer
// offer read while connecting or up replaces the attempt or the path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/direct/candidates.hpp"
#include "quillet/link/direct/config.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::direct {

// Bounds one connection attempt of a round, all addresses together.
inline constexpr base::Duration kConnectDeadline = std::chrono::seconds(8);

// Queues our answer as a Direct message; a refusal is ignored.
using AnswerSink = std::function<void(proto::DirectOffer)>;

// What the task takes from its surroundings beyond the session's inputs.
// `clock` and `random` outlive the task.
struct DirectSurroundings {
  CandidateSystem candidates;
  base::Clock* clock = &base::system_clock();
  base::Random* random = &base::secure_random();
  std::function<Result<DirectCertificate>()> make_certificate = make_direct_certificate;
};

// Runs until the offer channel closes (the session ended) or the
// certificate can't be made. Cancelling it ends the round in progress: the
// path is cleared, its tasks cancelled and its connection closed.
[[nodiscard]] base::Awaitable<void> establish_direct(udp::endpoint observed, std::shared_ptr<quic::Endpoint> endpoint,
                                                     std::uint64_t session_id,
                                                     std::shared_ptr<paths::SessionShared> session,
                                                     lanes::LaneSenders senders,
                                                     base::Receiver<proto::DirectOffer> offers, AnswerSink answer,
                                                     DirectSurroundings surroundings = {});

// One connection attempt: every target at once with the client
// configuration for `host`; the first handshake to succeed wins and the
// others are cancelled. Errors: "the host has no usable address" without
// targets, "timed out connecting the direct path" after 8 s, else the last
// failure (a wrong certificate: "the direct peer isn't this session's host").
[[nodiscard]] base::Awaitable<Result<quic::Connection>> connect_direct(std::shared_ptr<quic::Endpoint> endpoint,
                                                                      const DirectCertificate& own,
                                                                      const Fingerprint& host,
                                                                      std::vector<udp::endpoint> targets,
                                                                      base::Clock& clock, base::Random& random);

}  // namespace quillet::link::direct
