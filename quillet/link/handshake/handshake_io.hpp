// The handshake's reads and writes on the Control lanes, each bounded by
// 10 s, so that a peer that goes silent mid-handshake ends it.
#pragma once

#include <chrono>
#include <concepts>
#include <span>
#include <string>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/handshake.hpp"

namespace quillet::link::handshake {

// Each read, write and the wait for the peer's Control lane.
inline constexpr base::Duration kHandshakeStepLimit = std::chrono::seconds(10);

// What handshake frames are written to: a lane's send stream, or a stream in
// memory in tests.
template <class S>
concept FrameSink = requires(S& s, std::span<const std::uint8_t> data) {
  { s.write(data) } -> std::same_as<base::Awaitable<base::Result<void>>>;
};

namespace detail {
template <FrameSink S>
base::Awaitable<base::Result<void>> write_bounded(S& stream, ByteView frame, base::Clock& clock,
                                                  std::string timeout_text) {
  auto written = co_await base::with_timeout(clock, kHandshakeStepLimit, stream.write(frame));
  if (!written && written.error().template has<base::TimedOut>()) co_return base::fail(base::Error(std::move(timeout_text)));
  co_return written;
}
}  // namespace detail

// One host answer frame. Errors: "the end-to-end handshake writer timed out",
// or the stream's own.
template <FrameSink S>
base::Awaitable<base::Result<void>> write_host_answer(S& stream, ByteView frame, base::Clock& clock) {
  return detail::write_bounded(stream, frame, clock, "the end-to-end handshake writer timed out");
}

// The controller's HandshakeFinish frame, under the same writer bound.
template <FrameSink S>
base::Awaitable<base::Result<void>> write_handshake_finish(S& stream, ByteView frame, base::Clock& clock) {
  return detail::write_bounded(stream, frame, clock, "the end-to-end handshake writer timed out");
}

// The sealed confirmation frame. Errors: "the handshake confirmation writer
// timed out", or the stream's own.
template <FrameSink S>
base::Awaitable<base::Result<void>> confirmation_deadline(S& stream, ByteView sealed, base::Clock& clock) {
  return detail::write_bounded(stream, sealed, clock, "the handshake confirmation writer timed out");
}

// One frame of at most 16,384 bytes into `body`. Errors: "the end-to-end
// handshake timed out", "the session closed during the end-to-end
// handshake" (the lane ended before a frame), or the frame reader's.
template <relay::FrameSource S>
base::Awaitable<base::Result<void>> read_handshake_frame(S& stream, Bytes& body, base::Clock& clock) {
  auto got = co_await base::with_timeout(clock, kHandshakeStepLimit,
                                         relay::read_frame(stream, body, proto::kHandshakeMessageLimit));
  if (!got) {
    if (got.error().template has<base::TimedOut>()) co_return base::fail("the end-to-end handshake timed out");
    co_return std::unexpected(std::move(got).error());
  }
  if (!*got) co_return base::fail("the session closed during the end-to-end handshake");
  co_return base::Result<void>{};
}

}  // namespace quillet::link::handshake
