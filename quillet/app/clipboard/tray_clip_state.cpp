/*
 * Keeps the latest tray connection, the offers placed through it and the tray's running reads of
 * the peer's files, for threads that share them. Each method takes the mutex of the part it
 * touches and hands out shared references, so callers work on them without a lock. References
 * being given up are moved to locals declared before the lock, which are destroyed after it is
 * released.
 */
#include "quillet/app/clipboard/tray_clip_state.hpp"

#include <algorithm>

#include "quillet/app/clipboard/offer_placement.hpp"

namespace quillet::clipboard {

std::shared_ptr<ClipChannel> TrayClipState::channel() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

void TrayClipState::install(std::shared_ptr<ClipChannel> channel) {
  std::shared_ptr<ClipChannel> older;  // let go after the lock
  std::lock_guard lock(slot_mutex_);
  older = std::exchange(slot_, std::move(channel));
}

// With A ending while a newer B holds the slot, B stays and only the reads keyed by A go. `ours`
// is compared by address alone.
void TrayClipState::end_connection(const ClipChannel& ours) {
  std::shared_ptr<ClipChannel> gone;
  std::vector<std::shared_ptr<RemoteReadState>> dropped;  // each may cancel a range: after the locks
  {
    std::lock_guard slot_lock(slot_mutex_);
    if (slot_.get() == &ours) gone = std::move(slot_);
    // Taken inside the slot's lock. No other method here holds both, so the order can't clash;
    // keep it if one ever does.
    std::lock_guard reads_lock(reads_mutex_);
    for (auto it = reads_.begin(); it != reads_.end();) {
      if (it->first.first == &ours) {
        dropped.push_back(std::move(it->second));
        it = reads_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void TrayClipState::place(PlacedOffer offer) {
  std::lock_guard lock(placed_mutex_);
  const std::uint64_t key = offer.key;
  // Removing the same key first moves a repeated offer to the back: 1, 2, 3 with 1 placed again
  // becomes 2, 3, 1.
  std::erase_if(placed_, [key](const Held& h) { return h.key == key || h.files.expired(); });
  placed_.push_back(Held{key, offer.files, std::move(offer.items), offer.clip});
  while (placed_.size() > kPlacedOffers) placed_.pop_front();
}

void TrayClipState::remove_placed(std::uint64_t key) {
  std::lock_guard lock(placed_mutex_);
  std::erase_if(placed_, [key](const Held& h) { return h.key == key; });
}

void TrayClipState::remove_session(std::uint64_t instance) {
  std::lock_guard lock(placed_mutex_);
  std::erase_if(placed_, [instance](const Held& h) { return offer_instance(h.key) == instance; });
}

std::optional<PlacedOffer> TrayClipState::find_placed(std::uint64_t key) const {
  std::shared_ptr<link::files::Files> files;  // the last reference may go after the lock
  std::lock_guard lock(placed_mutex_);
  const auto it = std::find_if(placed_.begin(), placed_.end(), [key](const Held& h) { return h.key == key; });
  if (it == placed_.end()) return std::nullopt;
  // The session may have ended since the offer was placed; a successful lock() keeps its record
  // alive for the caller.
  files = it->files.lock();
  if (!files) return std::nullopt;
  return PlacedOffer{it->key, files, it->items, it->clip};
}

std::vector<std::uint64_t> TrayClipState::placed_keys() const {
  std::lock_guard lock(placed_mutex_);
  std::vector<std::uint64_t> keys;
  for (const auto& p : placed_) keys.push_back(p.key);
  return keys;
}

std::shared_ptr<RemoteReadState> TrayClipState::remote_read(const ClipChannel& connection, std::uint64_t file) const {
  std::lock_guard lock(reads_mutex_);
  const auto it = reads_.find(ReadKey{&connection, file});
  // The caller's reference keeps the state alive even if the number is removed during its read.
  return it == reads_.end() ? nullptr : it->second;
}

void TrayClipState::store_remote_read(const ClipChannel& connection, std::uint64_t file,
                                      std::shared_ptr<RemoteReadState> state) {
  std::shared_ptr<RemoteReadState> older;
  std::lock_guard lock(reads_mutex_);
  // A new number gets an empty slot here, so `older` is then null.
  auto& slot = reads_[ReadKey{&connection, file}];
  older = std::exchange(slot, std::move(state));
}

void TrayClipState::remove_remote_read(const ClipChannel& connection, std::uint64_t file) {
  std::shared_ptr<RemoteReadState> older;
  std::lock_guard lock(reads_mutex_);
  const auto it = reads_.find(ReadKey{&connection, file});
  if (it == reads_.end()) return;
  // Moved out before the erase, which would otherwise destroy the state under the mutex.
  older = std::move(it->second);
  reads_.erase(it);
}

std::size_t TrayClipState::remote_reads() const {
  std::lock_guard lock(reads_mutex_);
  return reads_.size();
}

TrayClipState& tray_clip_state() {
  static TrayClipState* const state = new TrayClipState();  // never torn down: threads may use it at exit
  return *state;
}

std::shared_ptr<ClipChannel> tray_clipboard_channel() { return tray_clip_state().channel(); }

std::optional<PlacedOffer> find_placed_offer(std::uint64_t key) { return tray_clip_state().find_placed(key); }

}  // namespace quillet::clipboard
