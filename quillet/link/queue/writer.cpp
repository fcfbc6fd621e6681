/*
 * Drains one lane queue into one stream, a frame at a time, so a writer has at most one write in
 * flight. Each frame is sealed once, and the same bytes serve the direct copy and the stream. A
 * failed seal or write ends the loop, and the guard then closes the lane so that producers get
 * Closed rather than filling a queue its writer has left.
 */
#include "quillet/link/queue/writer.hpp"

#include "quillet/base/timeout.hpp"

namespace quillet::link::queue {

base::Awaitable<base::Result<void>> session_link_write(quic::SendStream& stream, std::span<const std::uint8_t> data,
                                                       base::Clock& clock) {
  auto written = co_await base::with_timeout(clock, kFrameWriteLimit, stream.write(data));
  if (!written && written.error().has<base::TimedOut>()) {
    stream.reset(0);
    co_return base::fail("session writer stalled");
  }
  co_return written;
}

base::Awaitable<base::Result<void>> session_queue_writer(std::shared_ptr<SendQueue> queue, std::size_t lane,
                                                         quic::SendStream stream, crypto::SealState seal,
                                                         std::shared_ptr<DirectCopies> direct, base::Clock& clock) {
  // However the writer ends, cancelled included, nothing more is accepted.
  struct CloseLane {
    SendQueue& queue;
    std::size_t lane;
    ~CloseLane() { queue.close_lane(lane); }
  } close_lane{*queue, lane};
  while (auto frame = co_await queue->pop(lane)) {
    auto sealed = crypto::seal_frame_to_bytes(seal, std::move(*frame));
    if (!sealed) co_return std::unexpected(std::move(sealed).error());
    if (lane == kControlQueue && direct) direct->send_direct(*sealed);
    // Holds the buffer for as long as the write looks at it through a span.
    const crypto::SharedBytes bytes = std::move(*sealed);
    auto written = co_await session_link_write(stream, *bytes, clock);
    if (!written) co_return written;
  }
  stream.finish();
  co_return base::Result<void>{};
}

}  // namespace quillet::link::queue
