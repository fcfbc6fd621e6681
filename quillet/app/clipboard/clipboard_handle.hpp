// Clipboard sync's local half for one session: notice a change of the local
// clipboard and read it (a text or copied paths), write the peer's text, and
// never send the peer's own content back to it.
//
// Every session of a process holds a handle over the one ClipboardSystem:
// its reader reads each change once for all sessions, and each handle keeps
// the counter value it last consumed and the hash of what it last reported
// or wrote. A text this session wrote reads back with its own hash and so
// isn't reported; another session's handle does report it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/app/clipboard/clipboard_content.hpp"
#include "quillet/app/clipboard/clipboard_reader.hpp"
#include "quillet/app/clipboard/clipboard_writer.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::clipboard {

// The process's reader and writer with what they run on.
struct ClipboardSystem {
  explicit ClipboardSystem(ClipboardDeps d) : deps(d), reader(d), writer(d) {}
  ClipboardDeps deps;
  ClipboardReader reader;
  ClipboardWriter writer;
};

class ClipboardHandle {
 public:
  // Starts at the clipboard's current change: what it holds now isn't
  // reported.
  explicit ClipboardHandle(std::shared_ptr<ClipboardSystem> system);

  [[nodiscard]] ClipboardSystem& system() const { return *system_; }

 private:
  friend std::optional<ClipboardContent> watch_clipboard(ClipboardHandle& handle);
  friend void apply_controller_clipboard_text(ClipboardHandle& handle, std::string text);
  friend void put_files_on_clipboard(ClipboardHandle& handle, const link::files::PeerOffer& offer);
  friend void withdraw_clipboard_offer(ClipboardHandle& handle);

  std::shared_ptr<ClipboardSystem> system_;
  // What this session last reported or wrote; 0 for nothing. The writer
  // holds it weakly.
  std::shared_ptr<LastHash> last_hash_ = std::make_shared<LastHash>(0);
  std::uint32_t last_sequence_;  // the poller's alone
  std::mutex placement_mutex_;
  // The peer's offer this session last put on the clipboard.
  std::optional<link::files::PeerOffer> placement_;  // guarded by placement_mutex_
};

// A change this session hasn't reported yet, or none. Never waits: it looks
// at the change counter and the reader's cache, and may start a read.
[[nodiscard]] std::optional<ClipboardContent> watch_clipboard(ClipboardHandle& handle);
// Asks for the peer's text to be put on the local clipboard; returns at once.
void apply_controller_clipboard_text(ClipboardHandle& handle, std::string text);
// While a write is queued or running nothing is read or reported.
[[nodiscard]] bool clipboard_sync_blocked(const ClipboardSystem& system);

}  // namespace quillet::clipboard
