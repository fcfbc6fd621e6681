// The host's receive side of one controller's session: one task reads the
// controller's Control and Bulk lanes, its control datagrams and its
// microphone datagrams, and turns them into HostEvents, pongs, rate-control
// feedback and microphone packets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/direct/direct_host_task.hpp"
#include "quillet/link/flow/feedback.hpp"
#include "quillet/link/host/controller_msgs.hpp"
#include "quillet/link/host/host_event.hpp"
#include "quillet/link/host/in_flight.hpp"
#include "quillet/link/host/mic_slot.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/paths/datagram.hpp"

namespace quillet::link::host {

inline constexpr std::size_t kVideoStreams = 4;
// The direct-path task's inbox of echoed probes.
inline constexpr std::size_t kEchoSamples = 8;

// An echoed probe: the path it came back on and the probe's time.
using direct::EchoSample;

// The controller confirmed the session.
struct Confirmed {};

// Answers a Ping with a Pong on every path the session has.
inline void send_pong(const paths::SessionShared& session, paths::DatagramSealer& sealer, std::uint64_t t) {
  paths::send_host_datagram(session, sealer, proto::HostDatagram{proto::HostDatagram::Pong{t}});
}

// Everything the receive task holds; it owns this for its lifetime.
struct SessionStreams {
  std::optional<ControllerLane> control;
  std::optional<ControllerLane> bulk;
  base::Receiver<lanes::ControlDatagram> control_datagrams;
  base::Receiver<Bytes> audio_datagrams;
  // Datagrams come in any order: both guard with a window.
  crypto::OpenState control_open;
  crypto::OpenState audio_open;
  // Fired by the controller's first control frame; dropped unfired when the
  // lane ends or fails before it.
  std::optional<base::OneshotSender<Confirmed>> confirmed;
  base::Sender<HostEvent> control_events;  // kControlEvents
  base::Sender<HostEvent> bulk_events;     // kBulkEvents
  base::Sender<EchoSample> echoes;         // closed without a direct-path task
  // Liveness, the input clock, direct offers and the late-input rule.
  ControllerDispatch dispatch;
  std::function<void(std::uint64_t)> pong;
  // Present once the session's video has a rate control.
  std::shared_ptr<flow::FlowFeedback> feedback;
  std::array<std::shared_ptr<InFlightFrames>, kVideoStreams> in_flight;
  std::shared_ptr<MicPacketSlot> mic;
};

// Runs until the Control lane ends (Ok), the control events' receiver goes
// (Ok), or a lane fails (its error). The Bulk lane and the datagram queues
// go idle when they end; the branches are served fairly.
[[nodiscard]] base::Awaitable<base::Result<void>> session_stream_loop(SessionStreams& s);

// The task: the loop, then the session's channels released so that the
// desktop session learns the controller's side is gone.
[[nodiscard]] base::Awaitable<base::Result<void>> session_streams_task(SessionStreams s);

}  // namespace quillet::link::host
