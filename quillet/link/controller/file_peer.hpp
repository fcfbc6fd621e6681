// How a session's file transfer hands its messages to the host. The
// controller's peer routes each message by its lane: a clipboard text and
// the file Offer and Listing, which carry lists of entries, go to the Bulk
// lane's frame channel, every other message to the command queue. Neither
// path waits: a refusal is the caller's to retry.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/lanes/budget.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::controller {

class CommandQueue;

// The largest encoded Bulk-lane frame, prefix included: sealing adds 20,
// and the host's reader refuses (ending the session) a sealed frame beyond
// the lane's budget.
inline constexpr std::size_t kBulkFrameLimit = lanes::kBulkBudget - lanes::kSealedGrowth;

// What a session's file-transfer state holds of its peer.
class FilePeer {
 public:
  virtual ~FilePeer() = default;
  // True when the message was taken.
  [[nodiscard]] virtual bool send(proto::ControllerMsg msg) = 0;
  // From now on nothing is taken; final.
  virtual void detach() = 0;
};

class ControllerFilePeer final : public FilePeer, public files::FileMsgSink {
 public:
  ControllerFilePeer(std::shared_ptr<CommandQueue> commands, base::Sender<Bytes> bulk)
      : attached_(std::in_place, std::move(commands), std::move(bulk)) {}

  // False when detached, when a Bulk-lane frame is over its limit or meets a
  // full or closed channel, or when the queue refuses the message.
  [[nodiscard]] bool send(proto::ControllerMsg msg) override;
  // The file transfer's messages, as ControllerMsg::File.
  [[nodiscard]] bool try_send(proto::FileMsg msg) override;
  // Lets go of the queue and of this sender of the frame channel.
  void detach() override;

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::shared_ptr<CommandQueue>, base::Sender<Bytes>>> attached_;  // guarded by mutex_
};

}  // namespace quillet::link::controller
