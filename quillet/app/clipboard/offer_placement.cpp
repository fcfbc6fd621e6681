#include "quillet/app/clipboard/offer_placement.hpp"

namespace quillet::clipboard {

void put_files_on_clipboard(ClipboardHandle& handle, const link::files::PeerOffer& offer) {
  handle.last_hash_->store(0);
  {
    std::lock_guard lock(handle.placement_mutex_);
    handle.placement_ = offer;
  }
  const ClipboardDeps& deps = handle.system_->deps;
  if (!offer.files || !deps.post_files) {
    // Nothing here can paste them: the peer's paste isn't held up for it.
    if (offer.files) offer.files->queue_msg(proto::FileMsg{proto::FileMsg::Ready{offer.clip}});
    return;
  }
  std::shared_ptr<link::files::PeerFiles> files =
      deps.peer_files ? deps.peer_files(offer) : std::make_shared<link::files::LinkPeerFiles>(offer);
  deps.post_files(PutFiles{std::move(files)});
}

void withdraw_clipboard_offer(ClipboardHandle& handle) {
  std::optional<link::files::PeerOffer> placed;
  {
    std::lock_guard lock(handle.placement_mutex_);
    placed = std::exchange(handle.placement_, std::nullopt);
  }
  if (!placed || !placed->files) return;
  const ClipboardDeps& deps = handle.system_->deps;
  if (deps.post_files) deps.post_files(WithdrawFiles{offer_key(placed->files->instance(), placed->clip)});
}

}  // namespace quillet::clipboard
