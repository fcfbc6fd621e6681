/*
 * Wraps file messages for the session's send queue until detach() takes the queue handle away.
 */
#include "quillet/link/host/file_sender.hpp"

namespace quillet::link::host {

bool FileSender::try_send(proto::FileMsg msg) {
  const proto::HostMsg wrapped{proto::HostMsg::File{std::move(msg)}};
  std::lock_guard lock(mutex_);
  return queue_ && queue_->push(proto::encode_frame(wrapped)).has_value();
}

void FileSender::detach() {
  // Declared before the lock, so the handle is destroyed after the mutex is released.
  std::optional<queue::SendHandle> gone;
  std::lock_guard lock(mutex_);
  gone.swap(queue_);
}

}  // namespace quillet::link::host
