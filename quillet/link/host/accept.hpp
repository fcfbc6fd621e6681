// A controller's session accepted on the host: the end-to-end handshake
// with the pairing store deciding who may use the host, then the session's
// Bulk lane, its shared records, queues and channels, and its two link tasks
// (the media writer, then the receive loop).
//
// Nothing starts before the handshake and the Bulk lane are done, and what
// was made until then belongs to the operation: a failure or a cancellation
// at any wait leaves no task, no router registration and no lane behind.
// The accepted session owns its tasks in the same way: dropping it stops
// them and removes the session from its router.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/direct/direct_host_task.hpp"
#include "quillet/link/handshake/host_handshake.hpp"
#include "quillet/link/host/clock.hpp"
#include "quillet/link/host/file_sender.hpp"
#include "quillet/link/host/host_event.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/in_flight.hpp"
#include "quillet/link/host/mic_slot.hpp"
#include "quillet/link/host/session_loop.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::host {

// Encoded frames each video stream's pipeline may queue ahead of the writer.
inline constexpr std::size_t kVideoFrameQueue = 2;
// Audio packets the capture may queue ahead of the writer.
inline constexpr std::size_t kAudioPacketQueue = 16;

// One Incoming as the session's acceptance takes it.
// Pass it as a named variable: g++ 12 destroys a braced temporary argument
// of a co_awaited call twice.
struct AcceptInputs {
  quic::Connection connection;  // to the relay
  std::shared_ptr<lanes::LaneRouter> router;
  std::uint64_t session_id = 0;
  Bytes init;  // the controller's HandshakeInit
  std::uint32_t control_code = 0;  // this registration's, part of the pairing password
  std::shared_ptr<HostHandler> handler;
  base::Clock* clock = &base::system_clock();
  // Where the receive loop hands the controller's video feedback; none
  // drops it.
  std::shared_ptr<flow::FlowFeedback> feedback;
  // The relay connection's acceptor of direct paths; without one the
  // session stays on the relay.
  std::shared_ptr<direct::DirectHost> direct_host;
  // The host's address as the relay server saw it, first of the offered ones.
  quic::udp::endpoint observed;
  direct::CandidateSystem candidates;

  [[nodiscard]] static AcceptInputs from(SessionStart& start, base::Clock& clock = base::system_clock());
};

// The session's link tasks. Dropping this cancels them and removes the
// session's router registration.
struct SessionTasks {
  SessionTasks() = default;
  SessionTasks(SessionTasks&&) noexcept = default;
  SessionTasks& operator=(SessionTasks&&) noexcept = default;

  // The registration and its remaining channels (the direct path's senders).
  std::optional<lanes::SessionLanes> lanes;
  // The media writer, and its outcome once it ends: Ok after the queues
  // finished and the media channels closed, or its error. Nothing comes
  // when it was cancelled.
  base::TaskHandle writer;
  base::Receiver<base::Result<void>> writer_outcome;
  // The direct-path task, when the connection has a direct host.
  base::TaskHandle direct;
  // The receive loop; its end closes the event channels and drops the
  // confirmation unfired.
  base::TaskHandle streams;
  // The reader of the File lanes that carry the controller's files to our
  // fetches.
  base::TaskHandle file_lanes;
};

// An admitted controller's session: who it is, and what the desktop
// session uses of it.
struct AcceptedSession {
  std::uint64_t session_id = 0;
  proto::ControllerIntro intro;  // quality settings clamped, at most four views
  crypto::PublicKey controller_key{};
  handshake::Admission admission = handshake::Admission::Known;
  std::string safety_code;  // "123-456"

  // Fires once the controller's confirmation arrived; closes without a
  // value when the receive loop ends first.
  std::optional<base::OneshotReceiver<Confirmed>> confirmation;
  base::Receiver<HostEvent> control_events;  // kControlEvents
  base::Receiver<HostEvent> bulk_events;     // kBulkEvents
  std::array<base::Sender<Bytes>, kVideoStreams> video;  // kVideoFrameQueue each
  base::Sender<crypto::SharedBytes> audio;               // kAudioPacketQueue
  // The producers' handle of the send queues: the last copy's release
  // finishes them, and the writer then ends both lanes.
  std::optional<queue::SendHandle> send;
  std::shared_ptr<paths::SessionShared> shared;
  std::shared_ptr<LastHeard> last_heard;
  std::shared_ptr<MicPacketSlot> mic;
  std::array<std::shared_ptr<InFlightFrames>, kVideoStreams> in_flight;
  // The session's file transfer; closed at tear-down.
  std::shared_ptr<link::files::Files> files;
  // The session runs: the direct-path task may start its first round. The
  // desktop session calls it after "session started"; it never waits.
  std::function<void()> running;

  // Declared last: dropped first, so the tasks stop before the rest goes.
  SessionTasks tasks;

  [[nodiscard]] bool known() const { return admission == handshake::Admission::Known; }
};

// Runs the handshake for one Incoming and, once the controller is admitted,
// sets the session up and starts its tasks. Errors are the handshake's
// (refusals answered first), a lane's, or a deadline's.
[[nodiscard]] base::Awaitable<base::Result<AcceptedSession>> accept_end_to_end(AcceptInputs inputs);

}  // namespace quillet::link::host
