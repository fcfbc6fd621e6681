// The cursor packet that the controller hands to its console page: a 24-byte
// media header of the cursor kind, then the image when one is attached.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "quillet/proto/cbor.hpp"
#include "quillet/proto/media_header.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// How the host's cursor shows (u32 on the wire; other numbers are kept and
// treated like Visible).
enum class CursorVisibility : std::uint32_t { Hidden = 0, Visible = 1, InFrame = 2 };

template <>
struct OpenEnum<CursorVisibility> {
  static constexpr std::array<std::pair<CursorVisibility, std::string_view>, 3> names{{
      {CursorVisibility::Hidden, "Hidden"},
      {CursorVisibility::Visible, "Visible"},
      {CursorVisibility::InFrame, "InFrame"},
  }};
};

inline constexpr std::uint8_t kCursorPacketKind = 2;

// The image is the one already sent for the slot.
struct CursorSlotImage {};
// An image to pass on: RGBA, 4 bytes per pixel.
struct CursorImageData {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  ByteView rgba;
};
using CursorAttachment = std::variant<std::monostate, CursorSlotImage, CursorImageData>;

[[nodiscard]] Bytes cursor_media_packet(CursorVisibility visibility, std::uint8_t slot,
                                        const CursorAttachment& attachment);

}  // namespace quillet::proto
