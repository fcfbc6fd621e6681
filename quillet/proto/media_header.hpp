// The media header in front of every video, cursor and sound packet, from the
// host through the controller to the console page: little-endian, 24 fixed
// bytes whose byte 3 is the header's whole length; a video header may carry
// extension entries (type, length, value) up to that length.
//
//   0 kind (1 video, 2 cursor, 3 audio)   1 flags   2 codec / cursor slot
//   3 header length   4 u32 sequence   8 u16 width   10 u16 height
//   12 video: stream; cursor: u16 hot spot x, 14 u16 hot spot y
//   16 u64 capture time in µs
//
// This is the one reader; a packet is valid when it holds the fixed part and
// its header length is from 24 to the packet's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quillet/base/bytes.hpp"

namespace quillet::proto {

inline constexpr std::size_t kMediaHeaderSize = 24;

enum class MediaKind : std::uint8_t { Video = 1, Cursor = 2, Audio = 3 };

// The fixed part as it stands, checked only for validity.
struct MediaHeader {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint8_t byte2 = 0;  // codec, or the cursor's slot
  std::uint8_t header_length = 0;
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t capture_us = 0;
};
[[nodiscard]] std::optional<MediaHeader> read_media_header(ByteView packet);

struct VideoHeader {
  bool keyframe = false;
  std::uint8_t codec = 0;  // 0 H.264, 1 H.265, 2 AV1; others can't be decoded
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t stream = 0;
  std::uint64_t capture_us = 0;
  // The frame a non-keyframe is predicted from: the first type-1 entry of
  // length 4.
  std::optional<std::uint32_t> reference;
  std::size_t payload_offset = kMediaHeaderSize;
};
[[nodiscard]] std::optional<VideoHeader> read_video_header(ByteView packet);

struct CursorHeader {
  bool visible = false;
  bool has_shape = false;   // a new shape for the slot follows
  bool use_slot = false;    // the shape sent earlier for the slot
  bool in_picture = false;  // the host draws the cursor into the picture
  std::uint8_t slot = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::size_t payload_offset = kMediaHeaderSize;
};
[[nodiscard]] std::optional<CursorHeader> read_cursor_header(ByteView packet);

struct AudioHeader {
  bool start = false;  // the first packet after the sound started
  std::uint32_t seq = 0;
  std::uint64_t capture_us = 0;
  std::size_t payload_offset = kMediaHeaderSize;
};
[[nodiscard]] std::optional<AudioHeader> read_audio_header(ByteView packet);

}  // namespace quillet::proto
