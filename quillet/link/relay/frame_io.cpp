/*
 * Wraps read failures as the frame reader's I/O error, and encodes a request into one buffer so it
 * leaves in one write.
 */
#include "quillet/link/relay/frame_io.hpp"

namespace quillet::link::relay {

base::Error frame_io_error(base::Error cause) { return proto::to_error(proto::FrameReadError{std::move(cause)}); }

Awaitable<Result<void>> write_frame(quic::SendStream& stream, const proto::ServerRequest& request) {
  Bytes buf;
  buf.reserve(proto::kRequestBufferSize);
  request.encode_frame(buf);
  co_return co_await stream.write(buf);
}

}  // namespace quillet::link::relay
