// Opening a lane and reading the header of an accepted one.
//
// A lane is a unidirectional QUIC stream that begins with a 9-byte header:
// the session id (u64 little-endian, as the relay granted it) and the lane
// code. Everything after it is sealed frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/lane_header.hpp"

namespace quillet::link::lanes {

using proto::LaneKind;

// 5 s to open a lane, 5 s to write its header, 5 s to read one.
inline constexpr base::Duration kLaneOpenLimit = std::chrono::seconds(5);
inline constexpr base::Duration kLaneHeaderLimit = std::chrono::seconds(5);

// Higher is sent first: control overtakes bulk and video; file data yields
// to everything.
[[nodiscard]] int lane_priority(LaneKind kind);

// Opens a lane on `connection` and writes its header. Errors: "timed out
// opening a session lane", "timed out writing a session header" (the stream
// is reset with code 0), or the connection's or stream's own.
[[nodiscard]] base::Awaitable<base::Result<quic::SendStream>> open_lane(quic::Connection& connection,
                                                                       std::uint64_t session_id, LaneKind kind,
                                                                       base::Clock& clock = base::system_clock());

struct LaneHeader {
  std::uint64_t session_id;
  LaneKind kind;
  quic::RecvStream stream;  // positioned after the header
};

// The header of an accepted stream, read within 5 s; nothing when the read
// fails, the stream ends early, the time runs out or the code is unknown. The
// stream is then stopped with code 0.
[[nodiscard]] base::Awaitable<std::optional<LaneHeader>> read_lane_header(quic::RecvStream stream,
                                                                         base::Clock& clock = base::system_clock());

}  // namespace quillet::link::lanes
