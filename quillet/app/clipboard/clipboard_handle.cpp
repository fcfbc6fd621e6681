/*
 * Compares the clipboard's change counter with the last value this session consumed, and queues
 * the peer's text on the shared writer. The session's last hash joins both directions, so content
 * it already knows is neither reported nor written again. A poll that finds no finished read
 * returns nothing and leaves the counter value unconsumed, so a later poll asks again.
 */
#include "quillet/app/clipboard/clipboard_handle.hpp"

#include "quillet/app/clipboard/clipboard_hash.hpp"

namespace quillet::clipboard {

ClipboardHandle::ClipboardHandle(std::shared_ptr<ClipboardSystem> system)
    : system_(std::move(system)), last_sequence_(system_->deps.facility->sequence()) {}

bool clipboard_sync_blocked(const ClipboardSystem& system) { return system.writer.busy(); }

std::optional<ClipboardContent> watch_clipboard(ClipboardHandle& handle) {
  ClipboardSystem& system = *handle.system_;
  if (clipboard_sync_blocked(system)) return std::nullopt;
  const std::uint32_t seq = system.deps.facility->sequence();
  if (seq == handle.last_sequence_) return std::nullopt;
  auto result = system.reader.result_for(seq);
  if (!result) return std::nullopt;
  // A write or another change since: the next poll tries again.
  if (clipboard_sync_blocked(system) || system.deps.facility->sequence() != seq) return std::nullopt;
  // Consumed even when the content is null, so an unusable clipboard isn't asked about again until
  // the counter moves.
  handle.last_sequence_ = seq;
  if (!*result) return std::nullopt;
  const std::uint64_t h = (*result)->hash();
  if (handle.last_hash_->exchange(h) == h) return std::nullopt;
  return **result;
}

void apply_controller_clipboard_text(ClipboardHandle& handle, std::string text) {
  if (text.empty() || text.size() > kClipboardTextLimit) return;
  ClipboardSystem& system = *handle.system_;
  // As far as this session knows the clipboard holds this text already.
  if (!system.writer.busy() && handle.last_hash_->load() == hash_clipboard_text(text)) return;
  system.writer.queue(std::move(text), handle.last_hash_);
}

}  // namespace quillet::clipboard
