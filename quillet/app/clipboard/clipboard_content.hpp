// What one read of the clipboard gives, and what the process's reader and
// writer run on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quillet/app/clipboard/clip_files.hpp"
#include "quillet/app/clipboard/clipboard_facility.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::clipboard {

// A text of 1 to kClipboardTextLimit UTF-8 bytes, or a non-empty list of
// absolute local paths in clipboard order.
struct ClipboardContent {
  using Files = std::vector<std::string>;
  std::variant<std::string, Files> value;

  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&value); }
  [[nodiscard]] const Files* files() const { return std::get_if<Files>(&value); }
  [[nodiscard]] std::uint64_t hash() const;
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

// Runs one blocking job on the files pool; the job never throws.
using BlockingSpawn = std::function<void(std::function<void()>)>;

// Hands an item to the clipboard files thread.
using PostFiles = std::function<void(FilesItem)>;
// The peer's offer as the paste side reads it.
using MakePeerFiles = std::function<std::shared_ptr<link::files::PeerFiles>(const link::files::PeerOffer&)>;

struct ClipboardDeps {
  std::shared_ptr<ClipboardFacility> facility;
  base::Clock* clock = &base::system_clock();
  BlockingSpawn spawn;
  PostFiles post_files;
  MakePeerFiles peer_files;
};

}  // namespace quillet::clipboard
