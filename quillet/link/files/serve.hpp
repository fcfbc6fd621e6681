// Serving one accepted fetch on a File lane (Files::send_file_task).
//
// A File lane is one stream the serving side opens: the lane header, the
// fetch number (u32 little-endian), then data frames in file order, each
// the u32 little-endian length of what follows, the chunk (1 to 256 KiB)
// sealed in place with the fetch's own key, its tag and its counter. The
// stream is finished after the last byte; errors travel on the control lane
// as Failed, and the stream codes below tell the reader what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::files {

// Plaintext bytes in one frame, and the largest frame length a reader takes.
inline constexpr std::size_t kFileChunk = 262'144;
inline constexpr std::size_t kFileFrameLimit = kFileChunk + 24;
// The longest one write of a File lane may take.
inline constexpr base::Duration kFileWriteLimit = std::chrono::seconds(60);
// A File lane's bytes waiting to go out, at most, before the next write: a
// reader that grants more than it reads (ours grants 2 MiB ahead) holds
// back only its own lane, never the connection's send window, which the
// session's other lanes share.
inline constexpr std::size_t kFileLaneBacklog = 4 * 1024 * 1024;

// Stream codes: the writer resets with these...
inline constexpr std::uint64_t kLaneCancelled = 16;
inline constexpr std::uint64_t kLaneFailed = 17;  // a Failed went on the control lane
inline constexpr std::uint64_t kLaneBroken = 0;
// ...the reader stops with these.
inline constexpr std::uint64_t kLaneUnread = 16;
inline constexpr std::uint64_t kLaneTooLarge = 32;

// How a write ended.
struct Written {};
struct StoppedByReader {
  std::uint64_t code;
};
struct WriteFailed {};
using WriteOutcome = std::variant<Written, StoppedByReader, WriteFailed>;
// Writes all of `bytes` within kFileWriteLimit on `clock`, once fewer than
// kFileLaneBacklog bytes of the stream wait to go out.
[[nodiscard]] base::Awaitable<WriteOutcome> send_with_timeout(quic::SendStream& stream,
                                                              std::span<const std::uint8_t> bytes, base::Clock& clock);

// Reads exactly `count` bytes into `buffer`, which then holds 4 free bytes,
// the chunk, and capacity for the 24 that sealing appends. Blocks. Errors:
// denied as the reader gave it, changed when the file ended first, io else.
[[nodiscard]] FileResult<void> read_chunk_blocking(FileReader& reader, std::size_t count, Bytes& buffer);

// Whether the offer's items, folders walked, add up to at most `limit`
// bytes; a folder's walk stops as soon as it is over what is left, and a
// failed walk doesn't fit. Blocks.
[[nodiscard]] bool fits_relay_limit(const OfferRecord& offer, std::uint64_t limit);
// The offer's fit, computed once on `files`'s blocking executor whoever
// asks first; every other asker waits for that result. False when the
// computation could not finish.
[[nodiscard]] base::Awaitable<bool> relay_fit(std::shared_ptr<Files> files, std::shared_ptr<OfferRecord> offer,
                                              std::uint64_t limit);

}  // namespace quillet::link::files
