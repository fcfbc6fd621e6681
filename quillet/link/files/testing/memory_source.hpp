// An offer of one file held in memory, so that serving it waits on nothing
// outside the runtime (a virtual clock's runs included).
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/link/files/offer_source.hpp"

namespace quillet::link::files::testing {

// Offers `bytes` as "big.bin"; `bytes` outlives the source and its readers.
class MemorySource final : public OfferSource {
 public:
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
  std::vector<proto::FileEntry> entries() override {
    return {proto::FileEntry{{"big.bin"}, proto::FileKind::File, bytes_.size()}};
  }
  FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath&) override {
    return std::unexpected(proto::FileError::NotFound);
  }
  FileResult<OpenedFile> open(const proto::FilePath&, std::uint64_t offset) override {
    struct Reader final : FileReader {
      const Bytes& bytes;
      std::size_t at;
      Reader(const Bytes& b, std::size_t o) : bytes(b), at(o) {}
      FileResult<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), bytes.size() - at);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
        at += n;
        return n;
      }
    };
    return OpenedFile{std::make_unique<Reader>(bytes_, offset), entries().front()};
  }

 private:
  const Bytes& bytes_;
};

}  // namespace quillet::link::files::testing
