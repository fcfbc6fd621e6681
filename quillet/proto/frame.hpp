// Frames: a 32-bit little-endian body length, then the body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/base/error.hpp"
#include "quillet/proto/cbor.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

inline constexpr std::size_t kFramePrefixSize = 4;
// What sealing appends in place: the 16-byte tag and the 8-byte counter.
inline constexpr std::size_t kSealRoom = 24;
// First allocation of a buffer for one server request, and for one session
// message (the same plus the seal room).
inline constexpr std::size_t kRequestBufferSize = 64;
inline constexpr std::size_t kSessionBufferSize = kRequestBufferSize + kSealRoom;

// Appends the length placeholder and returns where the frame starts.
[[nodiscard]] std::size_t begin_frame(Bytes& buf);
// Writes the body length of the frame that starts at `start`.
void end_frame(Bytes& buf, std::size_t start);

// Appends one frame holding the CBOR form of `msg`; earlier frames in `buf`
// stay as they are.
template <class T>
void encode_frame(Bytes& buf, const T& msg) {
  const std::size_t start = begin_frame(buf);
  encode(buf, msg);
  end_frame(buf, start);
}

// A new buffer holding one frame whose body is header + payload, with the
// seal room reserved so that sealing never moves it.
[[nodiscard]] Bytes frame_buffer_with_seal_room(ByteView header, ByteView payload);

// A frame that is too large or whose body does not decode.
struct FrameError {
  enum class Kind : std::uint8_t { TooLarge, Decode };
  Kind kind = Kind::TooLarge;
  std::uint64_t length = 0;           // TooLarge: the announced body length
  std::optional<DecodeError> decode;  // Decode: the decoder's error

  [[nodiscard]] static FrameError too_large(std::uint64_t length);
  [[nodiscard]] static FrameError decode_failed(DecodeError e);

  // "message too large: 65537 bytes", "encoding error: …"
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string_view debug_name() const;
  // The cause: the decode error for Decode, nothing for TooLarge.
  [[nodiscard]] const DecodeError* source() const { return decode ? &*decode : nullptr; }
};

// The body length in a frame prefix, or TooLarge when it exceeds `limit`.
[[nodiscard]] std::expected<std::uint32_t, FrameError> frame_body_length(
    std::span<const std::uint8_t, kFramePrefixSize> prefix, std::uint64_t limit);

// A frame reader's failure: the stream's I/O error or a frame error.
struct FrameReadError {
  std::variant<base::Error, FrameError> value;

  // "io: …" for an I/O error; the frame error's own text otherwise.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::string_view debug_name() const;
};

// As errors of the base type, chains included: a Decode frame error shows
// "encoding error: <decode error>" with the decode error as its cause, which
// `find<DecodeError>()` returns; a TooLarge one carries the FrameError itself.
[[nodiscard]] base::Error to_error(const FrameError& e);
[[nodiscard]] base::Error to_error(FrameReadError e);

}  // namespace quillet::proto
