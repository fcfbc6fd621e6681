// A session puts the peer's offered files on the local clipboard, and takes
// them off again when it ends. The session's handle keeps what it placed;
// the clipboard files thread does the placing.
#pragma once

#include <cstdint>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/files/peer_files.hpp"

namespace quillet::clipboard {

// An offer within the process: its record's instance above its clip id.
[[nodiscard]] constexpr std::uint64_t offer_key(std::uint64_t instance, std::uint32_t clip) {
  return instance << 32 | clip;
}
// The record's instance an offer's key names.
[[nodiscard]] constexpr std::uint64_t offer_instance(std::uint64_t key) { return key >> 32; }

// Replaces the session's placement with the offer and hands it to the
// clipboard files thread. The session's next copy is then reported even if
// it equals the one reported last.
void put_files_on_clipboard(ClipboardHandle& handle, const link::files::PeerOffer& offer);
// At the session's end: takes its placement off the clipboard, if nothing
// else was copied since, and forgets every offer of the session kept for
// the tray's reads; nothing when it placed nothing.
void withdraw_clipboard_offer(ClipboardHandle& handle);

}  // namespace quillet::clipboard
