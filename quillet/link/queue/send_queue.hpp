// The host session's send queue: everything it sends on its long-lived
// Control and Bulk lanes passes through here, from any thread, and one writer
// per lane takes it out (writer.hpp).
//
// Lane queue 0 is the Control lane, with two latest-value slots (the display
// list and the cursor state); lane queue 1 the Bulk lane. A frame whose
// sealed length would exceed its lane's budget is refused, and so is one
// that finds its FIFO full: the producer decides what to do.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/link/queue/lane_queue.hpp"
#include "quillet/link/queue/send_error.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::link::queue {

inline constexpr std::size_t kControlQueue = 0;
inline constexpr std::size_t kBulkQueue = 1;
inline constexpr std::size_t kQueueEntries = 32;
inline constexpr std::size_t kBulkQueuedBytes = 4'194'304;

class SendQueue {
 public:
  explicit SendQueue(base::Executor ex);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues an encoded frame (prefix included, with room for the seal); never
  // waits beyond the lane queue's mutex. The frame is consumed either way.
  std::expected<void, SendError> push(proto::HostFrame item);
  // The lane queue's next frame; nothing once it is closed, or finished and
  // empty. For the lane's one writer, which keeps the queue alive.
  base::Awaitable<std::optional<Bytes>> pop(std::size_t lane);
  // Discards everything queued on the lane and refuses what comes.
  void close_lane(std::size_t lane);
  // No more producers: the writers send what is left and end.
  void finish();

 private:
  LaneQueue<Bytes>& lane(std::size_t index);
  LaneQueue<Bytes> control_;
  LaneQueue<Bytes> bulk_;
};

// The producers' handle; when the last copy goes, the queue finishes.
class SendHandle {
 public:
  explicit SendHandle(std::shared_ptr<SendQueue> queue);

  std::expected<void, SendError> push(proto::HostFrame item) const { return finisher_->queue->push(std::move(item)); }
  [[nodiscard]] SendQueue& queue() const { return *finisher_->queue; }
  [[nodiscard]] const std::shared_ptr<SendQueue>& shared_queue() const { return finisher_->queue; }

 private:
  struct Finisher {
    explicit Finisher(std::shared_ptr<SendQueue> q) : queue(std::move(q)) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() { queue->finish(); }
    std::shared_ptr<SendQueue> queue;
  };
  std::shared_ptr<Finisher> finisher_;
};

// Encodes `msg` for its lane and class and queues it.
std::expected<void, SendError> send_host_msg(SendQueue& queue, const proto::HostMsg& msg);

}  // namespace quillet::link::queue
