// The writer of one lane queue: takes frames out of the session's send
// queue, seals each in place and writes it on the lane's stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::queue {

// How long one frame's write may take before the lane counts as stalled.
inline constexpr base::Duration kFrameWriteLimit = std::chrono::seconds(10);

// Where the Control writer hands a copy of each sealed frame while a direct
// path is installed; the copy is dropped there when none is, or when the
// direct writer is behind. Never waits.
class DirectCopies {
 public:
  virtual ~DirectCopies() = default;
  virtual void send_direct(crypto::SharedBytes frame) = 0;
};

// Writes `data` completely within 10 s: "session writer stalled" when the
// time runs out (the stream is then reset with code 0, as what was written
// of the frame can't be read), the write's own error otherwise.
[[nodiscard]] base::Awaitable<base::Result<void>> session_link_write(quic::SendStream& stream,
                                                                     std::span<const std::uint8_t> data,
                                                                     base::Clock& clock);

// Runs lane queue `lane` until its end: each frame popped, sealed, copied to
// `direct` (the Control lane only; may be null) and written. At the end of
// the lane the stream is finished; a failure closes the lane queue and is
// returned.
[[nodiscard]] base::Awaitable<base::Result<void>> session_queue_writer(std::shared_ptr<SendQueue> queue,
                                                                       std::size_t lane, quic::SendStream stream,
                                                                       crypto::SealState seal,
                                                                       std::shared_ptr<DirectCopies> direct,
                                                                       base::Clock& clock = base::system_clock());

}  // namespace quillet::link::queue
