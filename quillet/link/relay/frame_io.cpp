#include "quillet/link/relay/frame_io.hpp"

#include "quillet/proto/frame.hpp"

namespace quillet::link::relay {
namespace {

base::Error io_error(base::Error cause) { return proto::to_error(proto::FrameReadError{std::move(cause)}); }

}  // namespace

Awaitable<Result<std::optional<std::uint32_t>>> read_frame_length(quic::RecvStream& stream, std::uint64_t limit) {
  std::array<std::uint8_t, proto::kFramePrefixSize> prefix{};
  std::size_t got = 0;
  while (got < prefix.size()) {
    auto n = co_await stream.read(std::span(prefix).subspan(got));
    if (!n) co_return std::unexpected(io_error(std::move(n).error()));
    if (*n == 0) {
      if (got == 0) co_return std::nullopt;
      co_return std::unexpected(io_error(base::Error("unexpected end of stream")));
    }
    got += *n;
  }
  auto length = proto::frame_body_length(prefix, limit);
  if (!length) co_return std::unexpected(proto::to_error(length.error()));
  co_return *length;
}

Awaitable<Result<bool>> read_frame(quic::RecvStream& stream, Bytes& buf, std::uint64_t limit) {
  auto length = co_await read_frame_length(stream, limit);
  if (!length) co_return std::unexpected(std::move(length).error());
  if (!*length) co_return false;
  buf.assign(**length, 0);
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read(std::span(buf).subspan(got));
    if (!n) co_return std::unexpected(io_error(std::move(n).error()));
    if (*n == 0) co_return std::unexpected(io_error(base::Error("early eof")));
    got += *n;
  }
  co_return true;
}

Awaitable<Result<void>> write_frame(quic::SendStream& stream, const proto::ServerRequest& request) {
  Bytes buf;
  buf.reserve(proto::kRequestBufferSize);
  request.encode_frame(buf);
  co_return co_await stream.write(buf);
}

}  // namespace quillet::link::relay
