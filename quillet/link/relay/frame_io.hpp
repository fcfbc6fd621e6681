// Length-prefixed frames on QUIC streams.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::relay {

using base::Awaitable;
using base::Result;

// What frames are read from: a QUIC receive stream, or a stream in memory in
// tests. `read` fills part of `out` and gives the count, 0 at the end.
template <class S>
concept FrameSource = requires(S& s, std::span<std::uint8_t> out) {
  { s.read(out) } -> std::same_as<Awaitable<Result<std::size_t>>>;
};

// A read failure as a frame reader's I/O error ("io: …").
[[nodiscard]] base::Error frame_io_error(base::Error cause);

// The next frame's body length; nothing when the stream ended cleanly before
// the frame. Errors carry a proto::FrameReadError's text ("io: …",
// "message too large: N bytes"); a length above `limit` is refused before any
// of the body is read.
template <FrameSource S>
[[nodiscard]] Awaitable<Result<std::optional<std::uint32_t>>> read_frame_length(S& stream, std::uint64_t limit) {
  std::array<std::uint8_t, proto::kFramePrefixSize> prefix{};
  std::size_t got = 0;
  while (got < prefix.size()) {
    auto n = co_await stream.read(std::span(prefix).subspan(got));
    if (!n) co_return std::unexpected(frame_io_error(std::move(n).error()));
    if (*n == 0) {
      if (got == 0) co_return std::nullopt;
      co_return std::unexpected(frame_io_error(base::Error("unexpected end of stream")));
    }
    got += *n;
  }
  auto length = proto::frame_body_length(prefix, limit);
  if (!length) co_return std::unexpected(proto::to_error(length.error()));
  co_return *length;
}

// The next frame's body into `buf`; false when the stream ended cleanly
// before a frame began. Not resumable: a cancelled read loses the framing.
template <FrameSource S>
[[nodiscard]] Awaitable<Result<bool>> read_frame(S& stream, Bytes& buf, std::uint64_t limit) {
  auto length = co_await read_frame_length(stream, limit);
  if (!length) co_return std::unexpected(std::move(length).error());
  if (!*length) co_return false;
  buf.assign(**length, 0);
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.read(std::span(buf).subspan(got));
    if (!n) co_return std::unexpected(frame_io_error(std::move(n).error()));
    if (*n == 0) co_return std::unexpected(frame_io_error(base::Error("early eof")));
    got += *n;
  }
  co_return true;
}

// One request as one frame.
[[nodiscard]] Awaitable<Result<void>> write_frame(quic::SendStream& stream, const proto::ServerRequest& request);

}  // namespace quillet::link::relay
