// Interim: the peer's files as the link will give them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillet/link/files/files.hpp"

namespace quillet::link::files {

// A reader with a position of its own: read continues from there and moves it on, seek sets it.
class PeerFile {
 public:
  virtual ~PeerFile() = default;
  // May fill less than the buffer; the tests' in-memory peer gives at most 65536 bytes a call, so
  // 131072 bytes take two calls. There 0 means the end or an empty buffer.
  [[nodiscard]] virtual FileResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  virtual void seek(std::uint64_t position) = 0;
  [[nodiscard]] virtual std::uint64_t position() const = 0;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  [[nodiscard]] virtual std::string name() const = 0;
  virtual void interrupt() = 0;
};

class PeerFiles {
 public:
  virtual ~PeerFiles() = default;
  [[nodiscard]] virtual Entries entries() const = 0;
  // In the tests' peer the paths returned are relative to path: listing "notes" gives "a.txt".
  [[nodiscard]] virtual FileResult<Entries> list(const proto::FilePath& path, bool recursive) = 0;
  [[nodiscard]] virtual std::unique_ptr<PeerFile> open(const proto::FilePath& path, std::uint64_t size,
                                                       std::optional<std::uint64_t> mtime) = 0;
  virtual void ready() = 0;
  [[nodiscard]] virtual std::uint64_t key() const = 0;
};

}  // namespace quillet::link::files

namespace quillet::clipboard {
using link::files::FileResult;
using link::files::PeerFile;
using link::files::PeerFiles;
}  // namespace quillet::clipboard
