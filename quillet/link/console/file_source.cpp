/*
 * Turns listings and reads into requests to the page, and its answers into results or errors. A
 * successful list stores what it got under full paths, guarded by the mutex; open then finds
 * nested files there, while a single name is looked up in the fixed items. The reader that open
 * returns asks on its own, from the wanted offset up to the size known at open.
 */
#include "quillet/link/console/file_source.hpp"

#include <algorithm>
#include <cstring>

#include "quillet/base/log.hpp"

namespace quillet::link::console {
namespace {

const base::log::Target kLog{"quillet_link::console"};

std::string last_name(const proto::FilePath& path) { return path.empty() ? std::string() : path.back(); }

}  // namespace

files::FileResult<std::vector<proto::FileEntry>> ConsoleFileSource::list(const proto::FilePath& path) {
  auto answer = requests_->ask([&](std::uint32_t req) { return ConsoleMessage{ConsoleMessage::FileList{req, path}}; });
  auto* listed = answer ? std::get_if<ConsoleAnswer::Listed>(&answer->value) : nullptr;
  if (!listed) return std::unexpected(proto::FileError::Closed);
  if (listed->error) return std::unexpected(*listed->error);
  {
    // Taken only after the page has answered, so an open on another thread doesn't wait for the
    // page.
    std::lock_guard lock(mutex_);
    for (const auto& entry : listed->entries) {
      // Entries are named relative to the listed folder: b.txt in a listing of A is stored under
      // A, b.txt.
      proto::FilePath key = path;
      key.insert(key.end(), entry.path.begin(), entry.path.end());
      cache_.insert_or_assign(std::move(key), entry);
    }
  }
  return std::move(listed->entries);
}

files::FileResult<files::OpenedFile> ConsoleFileSource::open(const proto::FilePath& path, std::uint64_t offset) {
  std::optional<proto::FileEntry> found;
  if (path.size() == 1) {
    const auto it = std::ranges::find_if(items_, [&](const auto& item) { return last_name(item.path) == path[0]; });
    if (it != items_.end()) found = *it;
  } else {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(path); it != cache_.end()) found = it->second;
  }
  if (!found) return std::unexpected(proto::FileError::NotFound);
  auto reader = std::make_unique<ConsoleFileReader>(path, requests_, offset, found->size);
  // The reader keeps the full path to ask with; the entry handed out carries the last name alone.
  found->path = {last_name(found->path)};
  return files::OpenedFile{std::move(reader), std::move(*found)};
}

files::FileResult<std::size_t> ConsoleFileReader::read(std::span<std::uint8_t> buffer) {
  // Also keeps end_ - pos_ from wrapping around when the offset lies past the size.
  if (buffer.empty() || pos_ >= end_) return 0;
  const auto len = static_cast<std::uint32_t>(
      std::min<std::uint64_t>({buffer.size(), end_ - pos_, std::uint64_t{kPageReadChunk}}));
  auto answer = requests_->ask(
      [&](std::uint32_t req) { return ConsoleMessage{ConsoleMessage::FileRead{req, path_, pos_, len}}; });
  const auto* data = answer ? std::get_if<ConsoleAnswer::Data>(&answer->value) : nullptr;
  if (data) {
    if (const auto* bytes = std::get_if<Bytes>(&data->answer)) {
      // Bytes beyond the buffer are dropped; fewer make a short read.
      const std::size_t n = std::min(bytes->size(), buffer.size());
      if (n > 0) std::memcpy(buffer.data(), bytes->data(), n);
      // Only what was copied counts, so bytes dropped here are asked for again by the next read.
      pos_ += n;
      return n;
    }
    if (std::get<proto::FileError>(data->answer) == proto::FileError::Denied) {
      return std::unexpected(proto::FileError::Denied);
    }
  }
  QLOG_DEBUG(kLog, "the console didn't give the file ({} at {})", last_name(path_), pos_);
  return std::unexpected(proto::FileError::Io);
}

}  // namespace quillet::link::console
