// How the session's file transfers send their messages to the controller:
// through the session's send queue, without waiting. The transfers hold it
// until the session detaches them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "quillet/link/files/files.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::host {

class FileSender final : public files::FileMsgSink {
 public:
  explicit FileSender(queue::SendHandle queue) : queue_(std::move(queue)) {}
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Queues `msg` as HostMsg::File; false (the message is dropped) when the
  // queue refused it or the sender was detached.
  [[nodiscard]] bool try_send(proto::FileMsg msg) override;
  // Detaches from the session: its queue no longer waits for this producer,
  // and every later send is dropped.
  void detach() override;

 private:
  std::mutex mutex_;
  std::optional<queue::SendHandle> queue_;  // guarded by mutex_; none once closed
};

}  // namespace quillet::link::host
