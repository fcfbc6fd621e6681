/*
 * Builds one contiguous cursor packet: the visibility and the kind of attachment become bits of a
 * flags byte, and an attached image adds its size and hot spot to the header and its pixels behind
 * it. Header bytes that nothing writes stay zero.
 */
#include "quillet/proto/cursor_packet.hpp"

#include <algorithm>

namespace quillet::proto {
namespace {

constexpr std::uint8_t kVisible = 0x01;
constexpr std::uint8_t kImageFollows = 0x02;
constexpr std::uint8_t kSlotImage = 0x04;
constexpr std::uint8_t kInVideo = 0x08;

std::uint8_t visibility_bits(CursorVisibility v) {
  switch (v) {
    case CursorVisibility::Hidden: return 0;
    case CursorVisibility::Visible: return kVisible;
    case CursorVisibility::InFrame: return kVisible | kInVideo;
  }
  return kVisible;  // a newer host's visibility shows like Visible
}

// Low byte first, whatever the machine's byte order: 0x0140 is stored as 40 01.
void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

Bytes cursor_media_packet(CursorVisibility visibility, std::uint8_t slot,
                          const CursorAttachment& attachment) {
  Bytes out(kMediaHeaderSize, 0);
  std::uint8_t flags = visibility_bits(visibility);
  std::uint8_t slot_byte = 0;
  // The slot number goes out only with an attachment; without one byte 2 stays 0, whatever slot
  // was passed.
  if (const auto* image = std::get_if<CursorImageData>(&attachment)) {
    flags |= kImageFollows;
    slot_byte = slot;
    put_u16(out, 8, image->width);
    put_u16(out, 10, image->height);
    put_u16(out, 12, image->hot_x);
    put_u16(out, 14, image->hot_y);
    // Growing keeps the header fields already written, and the copy needs the room to exist.
    out.resize(kMediaHeaderSize + image->rgba.size());
    std::copy(image->rgba.begin(), image->rgba.end(), out.begin() + kMediaHeaderSize);
  } else if (std::holds_alternative<CursorSlotImage>(attachment)) {
    flags |= kSlotImage;
    slot_byte = slot;
  }
  out[0] = kCursorPacketKind;
  out[1] = flags;
  out[2] = slot_byte;
  out[3] = static_cast<std::uint8_t>(kMediaHeaderSize);
  return out;
}

}  // namespace quillet::proto
