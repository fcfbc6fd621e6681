// Length-prefixed frames on QUIC streams.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::relay {

using base::Awaitable;
using base::Result;

// The next frame's body length; nothing when the stream ended cleanly before
// the frame. Errors carry a proto::FrameReadError's text ("io: …",
// "message too large: N bytes").
[[nodiscard]] Awaitable<Result<std::optional<std::uint32_t>>> read_frame_length(quic::RecvStream& stream,
                                                                                std::uint64_t limit);
// The next frame's body into `buf`; false when the stream ended cleanly
// before a frame began. Not resumable: a cancelled read loses the framing.
[[nodiscard]] Awaitable<Result<bool>> read_frame(quic::RecvStream& stream, Bytes& buf, std::uint64_t limit);
// One request as one frame.
[[nodiscard]] Awaitable<Result<void>> write_frame(quic::SendStream& stream, const proto::ServerRequest& request);

}  // namespace quillet::link::relay
