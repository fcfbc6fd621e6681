/*
 * Builds length-prefixed frames in place and turns a failed read into text or a base error. A
 * writer calls begin_frame, appends the body, then hands the returned offset to end_frame, because
 * the length is known only once the body is there. On the reading side, frame_body_length judges
 * the prefix alone, before a body is needed.
 */
#include "quillet/proto/frame.hpp"

#include "quillet/base/bytes.hpp"

namespace quillet::proto {

std::size_t begin_frame(Bytes& buf) {
  // An offset, unlike a pointer, stays valid when appending the body reallocates the buffer.
  const std::size_t start = buf.size();
  buf.resize(start + kFramePrefixSize);
  return start;
}

void end_frame(Bytes& buf, std::size_t start) {
  // Everything behind the prefix counts as body, so call this before appending anything else. With
  // start 5 and 14 bytes in buf, n is 14 - 5 - 4 = 5.
  const auto n = static_cast<std::uint32_t>(buf.size() - start - kFramePrefixSize);
  base::store_le(buf.data() + start, n);
}

Bytes frame_buffer_with_seal_room(ByteView header, ByteView payload) {
  const std::size_t n = header.size() + payload.size();
  Bytes out;
  out.reserve(kFramePrefixSize + n + kSealRoom);
  const std::size_t start = begin_frame(out);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  end_frame(out, start);
  return out;
}

FrameError FrameError::too_large(std::uint64_t length) {
  return FrameError{.kind = Kind::TooLarge, .length = length};
}

FrameError FrameError::decode_failed(DecodeError e) {
  return FrameError{.kind = Kind::Decode, .decode = std::move(e)};
}

std::string FrameError::text() const {
  if (kind == Kind::TooLarge) return fmt::format("message too large: {} bytes", length);
  return "encoding error: " + (decode ? decode->text() : std::string());
}

std::string_view FrameError::debug_name() const {
  return kind == Kind::TooLarge ? "TooLarge" : "Decode";
}

std::expected<std::uint32_t, FrameError> frame_body_length(
    std::span<const std::uint8_t, kFramePrefixSize> prefix, std::uint64_t limit) {
  const auto n = base::load_le<std::uint32_t>(prefix.data());
  // A body of exactly `limit` bytes passes.
  if (n > limit) return std::unexpected(FrameError::too_large(n));
  return n;
}

std::string FrameReadError::text() const {
  if (const auto* io = std::get_if<base::Error>(&value)) return "io: " + io->message();
  return std::get<FrameError>(value).text();
}

std::string_view FrameReadError::debug_name() const {
  return std::holds_alternative<base::Error>(value) ? "Io" : "Frame";
}

base::Error to_error(const FrameError& e) {
  // A Decode error without its cause takes the typed path below.
  if (e.kind == FrameError::Kind::Decode && e.decode)
    return to_error(*e.decode).context(e.text());
  return base::Error::typed<FrameError>(e, e.text());
}

base::Error to_error(FrameReadError e) {
  if (auto* io = std::get_if<base::Error>(&e.value)) {
    // Built before the move, while the message can still be read.
    std::string outer = "io: " + io->message();
    return std::move(*io).context(std::move(outer));
  }
  return to_error(std::get<FrameError>(e.value));
}

}  // namespace quillet::proto
