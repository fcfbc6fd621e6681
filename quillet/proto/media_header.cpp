/*
 * Parses the media header in two stages: read_media_header checks the lengths and loads the fields
 * common to all kinds, then the reader for one kind requires that kind and interprets the flags,
 * byte 2 and bytes 12 to 15 its own way. Those later reads have no length checks because the first
 * stage has already established 24 bytes.
 */
#include "quillet/proto/media_header.hpp"

namespace quillet::proto {
namespace {

constexpr std::uint8_t kReferenceEntry = 1;

std::optional<MediaHeader> header_of_kind(ByteView p, MediaKind kind) {
  auto h = read_media_header(p);
  if (!h || h->kind != static_cast<std::uint8_t>(kind)) return std::nullopt;
  return h;
}

// The first reference entry among the extension entries; an entry that runs
// past the header ends the scan.
std::optional<std::uint32_t> find_reference(ByteView extensions) {
  std::size_t at = 0;
  // `at` never passes the size, so the subtraction can't wrap; a single leftover byte can't hold a
  // type and a length and ends the scan.
  while (extensions.size() - at >= 2) {
    const std::uint8_t type = extensions[at];
    const std::size_t length = extensions[at + 1];
    at += 2;
    if (extensions.size() - at < length) break;
    // A type-1 entry of another length is skipped like an unknown type, and a later one may still
    // match.
    if (type == kReferenceEntry && length == 4) return base::load_le<std::uint32_t>(extensions.data() + at);
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaHeader> read_media_header(ByteView p) {
  // The size test must come first, as it makes reading p[3] valid. A 40-byte packet may give 24 to
  // 40 here.
  if (p.size() < kMediaHeaderSize || p[3] < kMediaHeaderSize || p[3] > p.size()) return std::nullopt;
  MediaHeader h;
  h.kind = p[0];
  h.flags = p[1];
  h.byte2 = p[2];
  h.header_length = p[3];
  h.seq = base::load_le<std::uint32_t>(p.data() + 4);
  h.width = base::load_le<std::uint16_t>(p.data() + 8);
  h.height = base::load_le<std::uint16_t>(p.data() + 10);
  h.capture_us = base::load_le<std::uint64_t>(p.data() + 16);
  return h;
}

std::optional<VideoHeader> read_video_header(ByteView p) {
  const auto h = header_of_kind(p, MediaKind::Video);
  if (!h) return std::nullopt;
  VideoHeader v;
  v.keyframe = (h->flags & 1) != 0;
  v.codec = h->byte2;
  v.seq = h->seq;
  v.width = h->width;
  v.height = h->height;
  v.stream = p[12];
  v.capture_us = h->capture_us;
  v.payload_offset = h->header_length;
  // The header length is at least 24, so the difference can't wrap. A length of 30 leaves six
  // bytes, just enough for one reference entry: type, length and four bytes of value.
  if (!v.keyframe) v.reference = find_reference(p.subspan(kMediaHeaderSize, h->header_length - kMediaHeaderSize));
  return v;
}

std::optional<CursorHeader> read_cursor_header(ByteView p) {
  const auto h = header_of_kind(p, MediaKind::Cursor);
  if (!h) return std::nullopt;
  CursorHeader c;
  c.visible = (h->flags & 1) != 0;
  c.has_shape = (h->flags & 2) != 0;
  c.use_slot = (h->flags & 4) != 0;
  c.in_picture = (h->flags & 8) != 0;
  c.slot = h->byte2;
  c.width = h->width;
  c.height = h->height;
  c.hot_x = base::load_le<std::uint16_t>(p.data() + 12);
  c.hot_y = base::load_le<std::uint16_t>(p.data() + 14);
  c.payload_offset = h->header_length;
  return c;
}

std::optional<AudioHeader> read_audio_header(ByteView p) {
  const auto h = header_of_kind(p, MediaKind::Audio);
  if (!h) return std::nullopt;
  return AudioHeader{.start = (h->flags & 1) != 0, .seq = h->seq, .capture_us = h->capture_us,
                     .payload_offset = h->header_length};
}

}  // namespace quillet::proto
