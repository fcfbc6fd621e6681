// Files that the console page offers, served to the host: every listing and
// every read becomes a request to the page (ConsoleRequests), answered within
// a minute or failed. Nested files can be opened only once the folder that
// holds them was listed through the same source, so the host reaches nothing
// the page didn't name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/link/console/requests.hpp"
#include "quillet/link/files/offer_source.hpp"

namespace quillet::link::console {

// One request asks the page for at most this many bytes.
inline constexpr std::uint32_t kPageReadChunk = 1'048'576;

class ConsoleFileSource final : public files::OfferSource {
 public:
  ConsoleFileSource(std::vector<proto::FileEntry> items, std::shared_ptr<ConsoleRequests> requests)
      : items_(std::move(items)), requests_(std::move(requests)) {}

  [[nodiscard]] std::vector<proto::FileEntry> entries() override { return items_; }
  // Blocks up to a minute; what the page lists is remembered for open.
  [[nodiscard]] files::FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) override;
  // An item by its one name (the first of two alike), else a listed path;
  // notFound for anything else. Never asks the page.
  [[nodiscard]] files::FileResult<files::OpenedFile> open(const proto::FilePath& path, std::uint64_t offset) override;

 private:
  const std::vector<proto::FileEntry> items_;
  const std::shared_ptr<ConsoleRequests> requests_;
  std::mutex mutex_;
  std::map<proto::FilePath, proto::FileEntry> cache_;  // guarded by mutex_; full paths, never emptied
};

// One opened file of the page, read from its position up to the listed size.
class ConsoleFileReader final : public files::FileReader {
 public:
  ConsoleFileReader(proto::FilePath path, std::shared_ptr<ConsoleRequests> requests, std::uint64_t pos,
                    std::uint64_t end)
      : path_(std::move(path)), requests_(std::move(requests)), pos_(pos), end_(end) {}

  // One request of at most kPageReadChunk bytes; a page's denial stays
  // denied, anything else that isn't data is io. Blocks up to a minute.
  [[nodiscard]] files::FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  const proto::FilePath path_;
  const std::shared_ptr<ConsoleRequests> requests_;
  std::uint64_t pos_;
  const std::uint64_t end_;
};

}  // namespace quillet::link::console
