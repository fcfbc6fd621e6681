// A zip archive read from memory (the skin and the tools archive live inside
// the program): minizip over our own I/O functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"

namespace sorvel::skin {

class MemoryZip {
 public:
  struct Entry {
    std::string name;  // with '/' separators, as stored with '\' too
    bool is_folder = false;
    std::uint64_t size = 0;
  };

  // The bytes must outlive the archive. Fails for anything that isn't a
  // readable zip, including a cut-off one.
  [[nodiscard]] static quillet::base::Result<MemoryZip> Open(std::span<const std::uint8_t> bytes);
  ~MemoryZip();
  MemoryZip(MemoryZip&&) noexcept;
  MemoryZip& operator=(MemoryZip&&) noexcept;

  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  // An entry's bytes by name ('\' and '/' alike, letter case exact), up to
  // `limit` bytes; nothing when absent, too large or damaged.
  [[nodiscard]] std::optional<std::string> Read(std::string_view name,
                                                std::uint64_t limit = 256u * 1024 * 1024) const;
  // Writes an entry to `path` (through a temporary file).
  [[nodiscard]] quillet::base::Result<void> Extract(std::string_view name, const std::string& path) const;

 private:
  struct Impl;
  explicit MemoryZip(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<Entry> entries_;
};

}  // namespace sorvel::skin
