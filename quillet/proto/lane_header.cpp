/*
 * Converts between a session id with its lane kind and the nine bytes that open a lane. Reading
 * goes through lane_kind_from_code, so an unknown code discards the header whatever its id.
 */
#include "quillet/proto/lane_header.hpp"

namespace quillet::proto {

std::optional<LaneKind> lane_kind_from_code(std::uint8_t code) {
  switch (code) {
    case 0: return LaneKind::control();
    case 1: return LaneKind::bulk();
    case 2:
    case 3:
    case 4:
    // Video streams 0 to 3 take codes 2 to 5, so code 5 is stream 3.
    case 5: return LaneKind::video(static_cast<std::uint8_t>(code - 2));
    case 6: return LaneKind::file();
    default: return std::nullopt;
  }
}

LaneHeaderBytes encode_lane_header(std::uint64_t session_id, LaneKind kind) {
  LaneHeaderBytes out{};
  base::store_le(out.data(), session_id);
  out[8] = kind.code();
  return out;
}

std::optional<LaneHeader> read_lane_header(std::span<const std::uint8_t, kLaneHeaderSize> bytes) {
  const auto kind = lane_kind_from_code(bytes[8]);
  if (!kind) return std::nullopt;
  return LaneHeader{base::load_le<std::uint64_t>(bytes.data()), *kind};
}

// Leaves the ninth byte alone, since in a datagram it isn't a lane code.
std::optional<std::uint64_t> session_id_of(ByteView bytes) {
  if (bytes.size() < 8) return std::nullopt;
  return base::load_le<std::uint64_t>(bytes.data());
}

}  // namespace quillet::proto
