#include "quillet/app/clipboard/clipboard_writer.hpp"

#include "quillet/app/clipboard/clipboard_hash.hpp"
#include "quillet/base/log.hpp"

namespace quillet::clipboard {
namespace {

const base::log::Target kLog{"quillet_app::clipboard"};

constexpr base::Duration kTryPause = std::chrono::milliseconds(40);
constexpr int kTries = 3;

}  // namespace

bool ClipboardWriter::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

void ClipboardWriter::queue(std::string text, std::weak_ptr<LastHash> last_hash) {
  bool was_busy = false;
  {
    std::lock_guard lock(mutex_);
    pending_ = Write{std::move(text), std::move(last_hash)};
    was_busy = std::exchange(busy_, true);
  }
  // The writer lives as long as the process's clipboard (or the test).
  if (!was_busy) deps_.spawn([this] { write_clipboard_blocking(*this); });
}

void write_clipboard_blocking(ClipboardWriter& writer) {
  for (;;) {
    std::optional<ClipboardWriter::Write> write;
    {
      std::lock_guard lock(writer.mutex_);
      write = std::exchange(writer.pending_, std::nullopt);
      if (!write) {
        writer.busy_ = false;
        return;
      }
    }
    // A session that has ended wants nothing written any more.
    if (write->last_hash.expired()) continue;
    bool written = false;
    for (int t = 0; t < kTries && !written; ++t) {
      base::Result<void> result;
      try {
        result = writer.deps_.facility->write_text(write->text);
      } catch (...) {
        // A writer stuck busy would stop the watch for good.
        result = base::fail("writing the clipboard threw");
      }
      if (result) {
        written = true;
        if (auto cell = write->last_hash.lock()) cell->store(hash_clipboard_text(write->text));
      } else {
        writer.deps_.clock->sleep_thread_for(kTryPause);
        if (t + 1 == kTries) QLOG_DEBUG(kLog, "writing the clipboard failed: {:#}", result.error());
      }
    }
  }
}

}  // namespace quillet::clipboard
