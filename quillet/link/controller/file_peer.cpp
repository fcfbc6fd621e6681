/*
 * Picks the route from the message's lane and works on a copy of the attached pair, so encoding
 * and pushing happen with the mutex free.
 */
#include "quillet/link/controller/file_peer.hpp"

#include "quillet/link/controller/command_queue.hpp"

namespace quillet::link::controller {

bool ControllerFilePeer::send(proto::ControllerMsg msg) {
  std::optional<std::pair<std::shared_ptr<CommandQueue>, base::Sender<Bytes>>> parts;
  {
    std::lock_guard lock(mutex_);
    if (!attached_) return false;
    parts = attached_;
  }
  if (msg.lane() == proto::LaneKind::bulk()) {
    Bytes frame = msg.encode_frame();
    if (frame.size() > kBulkFrameLimit) return false;
    return parts->second.try_send(std::move(frame)) == base::TrySend::sent;
  }
  return parts->first->push(std::move(msg)).has_value();
}

bool ControllerFilePeer::try_send(proto::FileMsg msg) {
  return send(proto::ControllerMsg{proto::ControllerMsg::File{std::move(msg)}});
}

void ControllerFilePeer::detach() {
  // Declared before the lock so that it is destroyed after it: the queue and sender references go
  // once the mutex is free again.
  std::optional<std::pair<std::shared_ptr<CommandQueue>, base::Sender<Bytes>>> gone;
  std::lock_guard lock(mutex_);
  gone = std::exchange(attached_, std::nullopt);
}

}  // namespace quillet::link::controller
