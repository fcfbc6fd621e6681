// The session driver: one task per controller session, from its start to
// its end. Inside the task, ten activities run side by side: the receive
// loop, the statistics tick, the acknowledgement repeats, the video
// reports, the local clipboard watch, the direct-path task, the microphone
// sender, the file-error forwarding, and the senders of the Control and
// Bulk lanes. The first to end the session decides the end report the
// console gets: its Problem and whether reconnecting may help.
//
// Aborting the task drops the activities where they wait: the command queue
// closes, the console hears nothing, and the entry stays for whoever
// aborted the task to remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/controller/file_peer.hpp"
#include "quillet/link/controller/mic_sender.hpp"
#include "quillet/link/controller/recv_loop.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// The longest clipboard text sent to the host.
inline constexpr std::size_t kClipboardTextLimit = 1'048'576;

// One of the controller's lanes to the host: its relay stream and sealing
// state.
struct LaneOut {
  quic::SendStream stream;
  crypto::SealState seal;
};

// What the session start hands to the session task.
struct SessionParts {
  SessionContext ctx;
  ReceiveParts receive;
  MicParts mic;
  LaneOut control;  // its sealing state went on from the handshake's confirmation
  LaneOut bulk;
  base::Receiver<Bytes> bulk_frames;  // bounded, 4 encoded frames
  // The file-transfer state's peer; the session ends it.
  std::shared_ptr<FilePeer> file_peer;
  // The direct-path task, made with the session's inputs and run by the
  // driver for the session's life; none for a session without one.
  std::optional<base::Awaitable<void>> direct;
  std::shared_ptr<ControllerShared> shared;
  // The session's registration with the relay connection's lane router.
  std::optional<lanes::SessionLanes> lanes;
  // The File lanes that carry the host's files to our fetches (from either
  // path); read by the driver while it runs.
  std::optional<base::Receiver<lanes::IncomingLane>> file_lanes;
  // Where the local clipboard watch queues its texts (the Bulk lane's
  // frames); none without a local clipboard.
  std::optional<base::Sender<Bytes>> clipboard_out;
};

// Whether the console may reconnect after a session that ended so.
[[nodiscard]] bool retry_after(const proto::Problem& problem);

// Runs the session until it ends, then tells the console.
[[nodiscard]] base::Awaitable<void> send_loop(SessionParts& parts);

// The session task: the driver, then the session's entry and its lane
// registration removed.
[[nodiscard]] base::Awaitable<void> session_task(SessionParts parts);

// Activity 8: seals and writes the command queue's frames (a copy goes to
// the direct path when there is one) until the queue closes, then finishes
// the lane; "controller command queue overflow" when it closed so. The
// queue closes however the sender ends.
[[nodiscard]] base::Awaitable<base::Result<void>> control_sender(const SessionContext& ctx, LaneOut& lane);

// Activity 9: the Bulk-lane frames, in order, on the relay only; once every
// sender of the channel is gone the lane is finished and the activity goes
// idle.
[[nodiscard]] base::Awaitable<base::Result<void>> bulk_sender(const SessionContext& ctx, base::Receiver<Bytes>& frames,
                                                              LaneOut& lane);

// The pause between two looks at the local clipboard.
inline constexpr base::Duration kClipboardPollPause = std::chrono::milliseconds(300);

// Activity 4: looks at the local clipboard after each pause. Its texts and
// copied files go to the host while the session's sync switch is on and
// are dropped while it is off. Idle for the whole session without a local
// clipboard.
[[nodiscard]] base::Awaitable<base::Result<void>> clipboard_watch(const SessionContext& ctx,
                                                                  std::shared_ptr<console::ClipboardAccess> clipboard,
                                                                  std::shared_ptr<std::atomic<bool>> sync,
                                                                  std::optional<base::Sender<Bytes>> out);

// Activity 7: each failed file transfer goes to the console as a fileError
// event; idle once the channel closes.
[[nodiscard]] base::Awaitable<base::Result<void>> file_errors(const SessionContext& ctx,
                                                              base::Receiver<files::FileFailure> failures);

// Queues a clipboard text for the Bulk lane without waiting. An empty text
// or one over 1 MiB is dropped, and so is one meeting a closed channel; a
// full channel drops it with a warning.
void send_clipboard_update(base::Sender<Bytes>& bulk, std::string text);

}  // namespace quillet::link::controller
