// The host's offered files as the console page reads them: listings answered
// as one reply, and reads of at most 1 MiB answered as file data frames.
// Each (session, file number) of the page has one reader, kept from its first
// read to its remoteClose, whose reads run one after the other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// One read of the page gets at most this many bytes.
inline constexpr std::uint32_t kRemoteReadChunk = 1'048'576;

// One file of the host's offer, read from a position.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // The next read starts here.
  virtual void seek(std::uint64_t position) = 0;
  // 0 at the end of the file.
  [[nodiscard]] virtual base::Awaitable<files::FileResult<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
};

// A file the page reads: its reads take turns, in the order they came, each
// holding its turn until its frame is queued.
class RemoteFileReader {
 public:
  RemoteFileReader(base::Executor ex, std::unique_ptr<RemoteFile> file) : turn_(std::move(ex), 1), file_(std::move(file)) {}

  [[nodiscard]] base::Awaitable<base::Semaphore::Permit> take_turn() { return turn_.acquire(); }
  // Only for the turn's holder.
  [[nodiscard]] RemoteFile& file() { return *file_; }

 private:
  base::Semaphore turn_;
  const std::unique_ptr<RemoteFile> file_;
};

// The bytes of `file` from `offset` (at most the size), up to `len` and
// 1 MiB; short only at the end of the file. A failed read gives its error
// and nothing of what came before it.
[[nodiscard]] base::Awaitable<files::FileResult<Bytes>> read_range(RemoteFile& file, std::uint64_t offset,
                                                                   std::uint32_t len);

// The reader of a file of the offer, with the size and time its listing gave;
// nothing moves before its first read.
[[nodiscard]] std::shared_ptr<RemoteFileReader> open_remote_file(base::Executor ex, const files::PeerOffer& offer,
                                                                 proto::FilePath path, std::uint64_t size,
                                                                 std::optional<std::uint64_t> mtime);

// The reply to remoteList: {"entries": [...], "error": null | name | number}.
[[nodiscard]] nlohmann::json remote_listing_json(const files::FileResult<files::Entries>& listing);

// Lists the folder and replies, also when the listing failed.
[[nodiscard]] base::Awaitable<void> remote_list_task(files::PeerOffer offer, proto::FilePath path, bool recursive,
                                                     std::optional<std::uint32_t> id, console::ConsoleSink sink);

// Answers request `req` with one file data frame: the bytes read, the read's
// error, or expired when the offer or session was gone. A frame that doesn't
// fit the page's budget is dropped.
[[nodiscard]] base::Awaitable<void> remote_read_task(std::variant<std::shared_ptr<RemoteFileReader>, proto::Problem> reader,
                                                     std::uint32_t req, std::uint64_t offset, std::uint32_t len,
                                                     console::ConsoleSink sink);

}  // namespace quillet::link::controller
