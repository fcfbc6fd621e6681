// The video packet a pipeline hands to its stream's frame channel: a frame
// buffer (length prefix, room for the seal) holding the media header and the
// coded picture.
//
// Header, little-endian: kind 1, flags (bit 0 keyframe), codec, header length
// (24, or 30 with the reference extension), u32 sequence, u16 coded width and
// height, stream, three zero bytes, u64 capture time in µs. The extension
// (type 1, length 4, u32 sequence of the frame this one is predicted from)
// follows for a frame that isn't a keyframe and has such a frame.
#pragma once

#include <cstdint>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/cursor_packet.hpp"

namespace quillet::pipeline {

inline constexpr std::uint8_t kVideoPacketKind = 1;
inline constexpr std::size_t kReferenceExtensionSize = 6;
// Header and picture together: what the Video lane's budget leaves once the
// seal is added.
inline constexpr std::uint64_t kVideoPacketLimit = 33'554'432;

struct VideoPacketHeader {
  bool keyframe = false;
  proto::Codec codec = proto::Codec::H264;
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t stream = 0;
  std::uint64_t capture_us = 0;
  // The frame this one is predicted from; written only for a non-keyframe.
  std::optional<std::uint32_t> reference;
};

// 24, or 30 when the reference extension is written.
[[nodiscard]] constexpr std::size_t video_header_size(bool keyframe, bool has_reference) {
  return proto::kMediaHeaderSize + (!keyframe && has_reference ? kReferenceExtensionSize : 0);
}

[[nodiscard]] Bytes video_packet(const VideoPacketHeader& header, ByteView data);

}  // namespace quillet::pipeline
