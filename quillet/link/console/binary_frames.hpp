// The binary frames of the console socket, little-endian.
//
// From the page: an acknowledgement [1, u32 sid, u32 seq, u8 stream] (the
// 9-byte form without the stream means stream 0), a microphone packet
// [2, u32 sid, packet…] and a file answer [3, u32 req, u32 status, data…].
// They are told apart in that order; anything else is ignored.
//
// To the page: a media frame [u32 channel, packet…] (made by the session's
// channel) and a file data frame [0xFFFFFFFF, u32 req, u32 status, data…].
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/file_frame.hpp"

namespace quillet::link::console {

inline constexpr std::uint32_t kFileDataChannel = 0xFFFFFFFF;
inline constexpr std::size_t kFileDataHeader = 12;

struct AckFrame {
  std::uint32_t sid = 0;
  std::uint32_t seq = 0;
  std::uint8_t stream = 0;
  friend bool operator==(const AckFrame&, const AckFrame&) = default;
};
struct MicFrame {
  std::uint32_t sid = 0;
  ByteView packet;  // a view into the frame; checked by whoever takes it
};
using PageFrame = std::variant<AckFrame, MicFrame, proto::FileFrame>;

[[nodiscard]] std::optional<PageFrame> read_page_frame(ByteView frame);

// Exactly 12 bytes plus the data (none with an error).
[[nodiscard]] Bytes file_data_frame(std::uint32_t req, const std::variant<ByteView, proto::FileError>& answer);

}  // namespace quillet::link::console
