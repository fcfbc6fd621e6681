// The 9-byte header that begins every session lane: the session id (64-bit
// little-endian) then the lane code. A session datagram begins with the same
// session id, followed by its kind byte, so relays route both by one rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::proto {

inline constexpr std::size_t kLaneHeaderSize = 9;
// A session datagram's clear header: session id, kind byte.
inline constexpr std::size_t kDatagramHeaderSize = 9;

using LaneHeaderBytes = std::array<std::uint8_t, kLaneHeaderSize>;

struct LaneHeader {
  std::uint64_t session_id = 0;
  LaneKind kind;

  friend bool operator==(const LaneHeader&, const LaneHeader&) = default;
};

// The lane kind of a lane code; nothing for a code no lane has (7 and up).
[[nodiscard]] std::optional<LaneKind> lane_kind_from_code(std::uint8_t code);

// A video stream above 3 is a programming error, as for `LaneKind::code`.
[[nodiscard]] LaneHeaderBytes encode_lane_header(std::uint64_t session_id, LaneKind kind);

// Nothing when the lane code is unknown: such a lane is refused.
[[nodiscard]] std::optional<LaneHeader> read_lane_header(std::span<const std::uint8_t, kLaneHeaderSize> bytes);

// The session id at the front of a lane or a session datagram; nothing when
// fewer than 8 bytes are given.
[[nodiscard]] std::optional<std::uint64_t> session_id_of(ByteView bytes);

}  // namespace quillet::proto
