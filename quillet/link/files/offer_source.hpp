// What an offer of files reaches its files through: the copied files of this
// computer, the tray's in service mode, or the console page's. Every call
// may block on a disk or another program, so the record makes them on the
// files pool only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "quillet/proto/codes.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::files {

template <class T>
using FileResult = std::expected<T, proto::FileError>;

// One open file, read from where it was opened; owned by one reader.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The bytes placed at the start of `buffer`; 0 at the end of the file.
  [[nodiscard]] virtual FileResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

struct OpenedFile {
  std::unique_ptr<FileReader> reader;
  proto::FileEntry entry;  // a one-name path: the file's own name
};

class OfferSource {
 public:
  virtual ~OfferSource() = default;
  // The top-level items, each with a one-name path.
  [[nodiscard]] virtual std::vector<proto::FileEntry> entries() = 0;
  // The entries of the one folder at `path` (first name a top-level item),
  // each with a one-name path.
  [[nodiscard]] virtual FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) = 0;
  // The regular file at `path`, positioned at `offset`.
  [[nodiscard]] virtual FileResult<OpenedFile> open(const proto::FilePath& path, std::uint64_t offset) = 0;
};

}  // namespace quillet::link::files
