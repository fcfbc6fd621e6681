#include "quillet/app/clipboard/offer_placement.hpp"

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/app/clipboard/tray_access.hpp"
#include "quillet/app/clipboard/tray_clip_state.hpp"

namespace quillet::clipboard {
namespace {

// The tray to place through, if the host runs for the service and one is
// connected.
std::shared_ptr<ClipChannel> tray_of(const ClipboardDeps& deps) {
  return deps.tray_channel ? deps.tray_channel() : nullptr;
}

TrayClipState& tray_state_of(const ClipboardDeps& deps) {
  return deps.tray_state != nullptr ? *deps.tray_state : tray_clip_state();
}

}  // namespace

void put_files_on_clipboard(ClipboardHandle& handle, const link::files::PeerOffer& offer) {
  handle.last_hash_->store(0);
  {
    std::lock_guard lock(handle.placement_mutex_);
    handle.placement_ = offer;
  }
  const ClipboardDeps& deps = handle.system_->deps;
  if (offer.files) {
    if (auto tray = tray_of(deps)) {
      place_through_tray(*tray, tray_state_of(deps), offer);
      return;
    }
  }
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
  const std::uint64_t key = offer_key(placed->files->instance(), placed->clip);
  if (auto tray = tray_of(deps)) {
    (void)tray->send(Msg{Msg::Withdraw{key}});
  } else if (deps.post_files) {
    deps.post_files(WithdrawFiles{key});
  }
  // Kept for the tray's reads until now, with or without a tray; the
  // session's earlier placements go too, as the session ends.
  tray_state_of(deps).remove_session(placed->files->instance());
}

}  // namespace quillet::clipboard
