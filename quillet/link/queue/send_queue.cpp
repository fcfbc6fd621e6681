/*
 * Routes each encoded frame to one of two lane queues after checking its size. Push takes the
 * budget from the frame's kind and lane, refuses what would be too long once sealed, then lets the
 * chosen LaneQueue decide on room and order. Pop, close and finish pass straight through to the
 * lane queues, which do the locking.
 */
#include "quillet/link/queue/send_queue.hpp"

#include <cstdio>
#include <cstdlib>

#include "quillet/link/lanes/budget.hpp"

namespace quillet::link::queue {
namespace {

// The queue a frame belongs to; video and file lanes never use it.
std::size_t queue_index(const proto::HostFrame& item) {
  // Tested before the lane type: a Latest frame marked Bulk still goes to the Control queue, since
  // the Bulk queue has no slots.
  if (item.kind == QueueKind::Latest) return kControlQueue;
  switch (item.lane.type) {
    case proto::LaneKind::Type::Control: return kControlQueue;
    case proto::LaneKind::Type::Bulk: return kBulkQueue;
    default:
      std::fputs("a send queue carries only Control and Bulk frames\n", stderr);
      std::abort();
  }
}

}  // namespace

SendQueue::SendQueue(base::Executor ex)
    : control_(ex, 2, {kQueueEntries, 0}), bulk_(ex, 0, {kQueueEntries, kBulkQueuedBytes}) {}

LaneQueue<Bytes>& SendQueue::lane(std::size_t index) {
  if (index > kBulkQueue) {
    std::fputs("no such send lane queue\n", stderr);
    std::abort();
  }
  return index == kControlQueue ? control_ : bulk_;
}

std::expected<void, SendError> SendQueue::push(proto::HostFrame item) {
  const bool bulk_budget = item.lane.type == proto::LaneKind::Type::Bulk && item.kind != QueueKind::Latest;
  const std::uint64_t budget = bulk_budget ? lanes::kBulkBudget : lanes::kControlBudget;
  const std::size_t length = item.frame.size();
  if (length + lanes::kSealedGrowth > budget) return std::unexpected(SendError::TooLarge);
  return lane(queue_index(item)).push(item.kind, item.slot, std::move(item.frame), length);
}

// Not a coroutine: a bad index aborts at the call, before anything is awaited.
base::Awaitable<std::optional<Bytes>> SendQueue::pop(std::size_t index) { return lane(index).pop(); }

void SendQueue::close_lane(std::size_t index) { lane(index).close(); }

void SendQueue::finish() {
  control_.finish();
  bulk_.finish();
}

SendHandle::SendHandle(std::shared_ptr<SendQueue> queue)
    : finisher_(std::make_shared<Finisher>(std::move(queue))) {}

std::expected<void, SendError> send_host_msg(SendQueue& queue, const proto::HostMsg& msg) {
  return queue.push(proto::encode_frame(msg));
}

}  // namespace quillet::link::queue
