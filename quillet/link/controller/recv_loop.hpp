// The receive half of a controller session: everything the host sends
// becomes output for the console (events, video, sound and cursor packets)
// or for the host (acknowledgements, losses, keyframe requests, echoes).
//
// Each source has its own reader inside the loop, so that no read is ever
// cancelled halfway and the video path is one channel read per frame: the
// Control lane (its end ends the session), the control datagrams, the Bulk
// lane (its end only closes it), the audio datagrams and the video lanes'
// items. They run on one strand, one handler at a time, and share the
// cursor cache without a lock. An audio datagram's recovered packets all go
// to the console, in order, before the next datagram is read.
#pragma once

#include <atomic>
#include <memory>

#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/controller/cursor_cache.hpp"
#include "quillet/link/controller/receiver.hpp"
#include "quillet/link/controller/remote_offer.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::controller {

struct ReceiveParts {
  SessionReceiver receiver;
  base::Sender<proto::DirectOffer> direct_offers;  // to the direct-path task, bounded
  // The console connection's local clipboard, with the session's sync
  // switch; both or neither.
  std::shared_ptr<console::ClipboardAccess> clipboard;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
  // Where the host's latest offer of files is kept for the console.
  std::shared_ptr<RemoteOffer> remote_offer;
};

// The Problem a host's goodbye names: Kicked, CodeChanged, or HostEnded for
// a reason this version doesn't know (logged).
[[nodiscard]] proto::Problem bye_problem(proto::ByeReason reason, std::uint32_t sid);

// The receive loop's own state beside the receiver, and its handlers: one
// call per host message, video item, control datagram or audio datagram.
// An error ends the session. Used by the loop and by its tests.
class ReceiveHandlers {
 public:
  ReceiveHandlers(ReceiveParts& parts, const SessionContext& ctx) : parts_(parts), ctx_(ctx) {}

  [[nodiscard]] base::Result<void> host_msg(proto::HostMsg msg);
  // Lane items; a lane's end counts down the running lanes.
  [[nodiscard]] base::Result<void> lane_item(LaneItem item);
  void control_datagram(lanes::ControlDatagram datagram);
  // Opens and splits one audio datagram, then hands every packet it brought
  // to the console, oldest first.
  [[nodiscard]] base::Result<void> audio_datagram(Bytes datagram);

 private:
  [[nodiscard]] base::Result<void> video(std::uint8_t lane, FromHost::Video frame);
  [[nodiscard]] base::Result<void> media(Bytes packet);
  void pong(std::uint64_t t);
  void file_msg(proto::HostMsg::File msg);

  ReceiveParts& parts_;
  const SessionContext& ctx_;
  CursorCache cursors_;
};

// Returns only with the error that ends the session: "control stream
// ended", "the console was closed", a lane's error, a bad video packet, a
// refused keyframe request's Problem, or the Problem of the host's Bye.
[[nodiscard]] base::Awaitable<base::Result<void>> recv_loop(ReceiveParts& parts, const SessionContext& ctx);

}  // namespace quillet::link::controller
