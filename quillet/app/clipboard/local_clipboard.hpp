// This computer's clipboard for the program: the process's reader and writer
// on the X11 selection layer and the runtime's files pool, and the handle
// each controller session of the console gets.
#pragma once

#include <memory>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/link/console/console.hpp"

namespace quillet::clipboard {

// Made on first use, never torn down.
[[nodiscard]] std::shared_ptr<ClipboardSystem> process_clipboard();
// The layer under it, which the shell's own clipboard commands use too.
[[nodiscard]] std::shared_ptr<ClipboardFacility> process_clipboard_facility();

// A session's handle as the link console uses it, over `system`.
class LocalClipboard final : public link::console::ClipboardAccess {
 public:
  explicit LocalClipboard(std::shared_ptr<ClipboardSystem> system) : handle_(std::move(system)) {}
  // Takes what it placed off the clipboard.
  ~LocalClipboard() override;

  std::optional<link::console::LocalChange> poll() override;
  void put_text(std::string text) override;
  void put_files(const link::files::PeerOffer& offer) override;

 private:
  std::mutex mutex_;
  ClipboardHandle handle_;  // guarded by mutex_
};

// The process's clipboard files thread, started by the first item; the
// session code and the tray hand it their puts and withdraws.
void post_files(FilesItem item);
// Takes the pasted files' folder away before the process ends; later items
// are dropped.
void end_pasting();

// A fresh handle on the process's clipboard, starting at its current change.
[[nodiscard]] std::shared_ptr<link::console::ClipboardAccess> local_clipboard_handle();

}  // namespace quillet::clipboard
