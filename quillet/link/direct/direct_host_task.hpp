// The host's half of a session's direct path: one task per controller
// session, which decides everything about the path on both sides.
//
// Round by round, after the session has started running:
//   gathering     our candidates (the relay-observed address first)
//   offering      a slot opened on the DirectHost, HostMsg::Direct queued
//   answer        the controller's ControllerMsg::Direct with the same round,
//                 within 10 s of the offer; others are dropped
//   punching      its fingerprint registered; for 8 s, 30 bursts of 4-byte
//                 datagrams 100 ms apart from the relay socket, while every
//                 connection handed over waits for its first lane: the first
//                 to carry one wins; slot and registration end with the window
//   up            lanes accepted and our Control lane opened on it, the path
//                 installed; probes every 250 ms on both paths choose where
//                 video and sound go (path_window.hpp)
//   teardown      media back on the relay, the path cleared and closed with
//                 "closed"; the next round 2 s later
// A failed round is retried after 10 s, then 30 s; the third failure in a
// row ends the task and the session stays on the relay. A refused offer
// ends the task at once. Cancelling the task undoes every registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/direct/candidates.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/direct/path_window.hpp"
#include "quillet/link/flow/feedback.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::direct {

inline constexpr base::Duration kAnswerWait = std::chrono::seconds(10);
inline constexpr base::Duration kPunchWindow = std::chrono::seconds(8);
inline constexpr int kPunchBursts = 30;
inline constexpr base::Duration kPunchInterval = std::chrono::milliseconds(100);
inline constexpr base::Duration kProbeInterval = std::chrono::milliseconds(250);
// Pauses before the next round: after a first and a second failed round,
// and after an established path ended.
inline constexpr base::Duration kFirstRetry = std::chrono::seconds(10);
inline constexpr base::Duration kSecondRetry = std::chrono::seconds(30);
inline constexpr base::Duration kAfterPathEnded = std::chrono::seconds(2);
inline constexpr int kRoundsBeforeGivingUp = 3;

// An echoed probe, as the session's receive loop passes it on: the path it
// came back on and the probe's time.
struct EchoSample {
  LaneSource path;
  std::uint64_t t;
};

// The session is running: the first round may start.
struct SessionRunning {};

// What the host session gives the task. Pass it as a named variable (g++ 12
// destroys a braced temporary argument of a coroutine twice).
struct DirectHostInputs {
  // The host's address as the relay server saw it for this session.
  udp::endpoint observed;
  std::shared_ptr<DirectHost> direct_host;
  // The session's record: its path slots, relay connection and failure
  // counter, and the sealer of its control datagrams (for the probes).
  std::shared_ptr<paths::SessionShared> shared;
  std::shared_ptr<paths::DatagramSealer> sealer;
  // What a path switch tells the rest of the session: the video streams'
  // rate control (none: nothing to reset) and the desktop session, asked
  // for a keyframe without waiting.
  std::shared_ptr<flow::FlowFeedback> feedback;
  std::function<void()> request_keyframe;
  // Where the offers go out (the session's Control lane queue).
  std::shared_ptr<queue::SendQueue> control;
  // Where the controller's lanes and datagrams on the direct connection go.
  lanes::LaneSenders lanes;
  // From the session's receive loop: the controller's offers (any round)
  // and the echoes of the probes.
  base::Receiver<proto::DirectOffer> offers;
  base::Receiver<EchoSample> echoes;
  // Fires once the session runs; closed unfired, the task ends.
  base::Receiver<SessionRunning> start;
  std::uint64_t session_id = 0;
  CandidateSystem candidates;
  base::Clock* clock = &base::system_clock();
  base::Random* random = &base::secure_random();
};

// Runs until the session gives up on direct paths, its offer can't be
// queued, or the task is cancelled.
[[nodiscard]] base::Awaitable<void> run_direct_host(DirectHostInputs inputs);

}  // namespace quillet::link::direct
