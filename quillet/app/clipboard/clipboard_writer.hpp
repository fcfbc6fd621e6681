// The one writer of the clipboard for every session of the process: the
// peer's texts are written on the files pool, one at a time, and only the
// latest of those queued while a write runs is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillet/app/clipboard/clipboard_content.hpp"

namespace quillet::clipboard {

using LastHash = std::atomic<std::uint64_t>;

class ClipboardWriter {
 public:
  explicit ClipboardWriter(ClipboardDeps deps) : deps_(std::move(deps)) {}

  // True from a text's queueing until the writer finds nothing more to write.
  [[nodiscard]] bool busy() const;
  // Queues `text` in place of any text still waiting and starts the writer
  // when it was idle. Once written, its hash goes into `last_hash` if that
  // still exists.
  void queue(std::string text, std::weak_ptr<LastHash> last_hash);

 private:
  struct Write {
    std::string text;
    std::weak_ptr<LastHash> last_hash;
  };
  friend void write_clipboard_blocking(ClipboardWriter& writer);

  const ClipboardDeps deps_;
  mutable std::mutex mutex_;
  std::optional<Write> pending_;  // guarded by mutex_
  bool busy_ = false;             // guarded by mutex_
};

// The writer's job on the files pool: writes what is queued until nothing is.
void write_clipboard_blocking(ClipboardWriter& writer);

}  // namespace quillet::clipboard
