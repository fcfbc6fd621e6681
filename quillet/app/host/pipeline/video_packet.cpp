/*
 * Lays out the header in a buffer of the largest size, then puts only the part in use, followed by
 * the coded picture, into a frame buffer with room for the seal.
 */
#include "quillet/app/host/pipeline/video_packet.hpp"

#include <array>

#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {

Bytes video_packet(const VideoPacketHeader& h, ByteView data) {
  const bool extension = !h.keyframe && h.reference.has_value();
  // Zero-filled, so bytes 13 to 15, which nothing below writes, go out as zeros.
  std::array<std::uint8_t, proto::kMediaHeaderSize + kReferenceExtensionSize> header{};
  const std::size_t size = video_header_size(h.keyframe, h.reference.has_value());
  header[0] = kVideoPacketKind;
  header[1] = h.keyframe ? 1 : 0;
  header[2] = static_cast<std::uint8_t>(h.codec);
  header[3] = static_cast<std::uint8_t>(size);
  base::store_le<std::uint32_t>(&header[4], h.seq);
  base::store_le<std::uint16_t>(&header[8], h.width);
  base::store_le<std::uint16_t>(&header[10], h.height);
  header[12] = h.stream;
  base::store_le<std::uint64_t>(&header[16], h.capture_us);
  if (extension) {
    header[24] = 1;
    header[25] = 4;
    base::store_le<std::uint32_t>(&header[26], *h.reference);
  }
  return proto::frame_buffer_with_seal_room(ByteView(header).first(size), data);
}

}  // namespace quillet::pipeline
