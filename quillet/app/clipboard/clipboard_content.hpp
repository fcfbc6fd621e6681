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

class ClipChannel;
class TrayClipState;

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
// The user's tray, through which a host started by the service reads the
// copied files and places the peer's; none while there is no tray to use.
using TrayChannel = std::function<std::shared_ptr<ClipChannel>()>;

struct ClipboardDeps {
  std::shared_ptr<ClipboardFacility> facility;
  base::Clock* clock = &base::system_clock();
  BlockingSpawn spawn;
  PostFiles post_files;
  MakePeerFiles peer_files;
  TrayChannel tray_channel;
  // What the tray was asked to place; null: the process's record.
  TrayClipState* tray_state = nullptr;
};

}  // namespace quillet::clipboard
