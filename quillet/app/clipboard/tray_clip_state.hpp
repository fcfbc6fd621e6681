// What the host process keeps about the user's tray, process-wide: the tray
// connection accepted last, the peer offers it was asked to place on the
// user's clipboard, and the peer's files the tray is reading through us.
//
// Three parts, each behind its own mutex, each held only to look up, insert,
// remove or swap; nothing waits under any of them. Only a connection's end
// nests two: the tray slot, then the remote reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::clipboard {

// Placed offers kept process-wide, of all sessions; the oldest goes first.
inline constexpr std::size_t kPlacedOffers = 4;

// A peer offer the tray was asked to place; its key is offer_key(the record's
// instance, clip) (offer_placement.hpp), the "key" of "place", "ready",
// "remoteList", "remoteRead" and "withdraw".
struct PlacedOffer {
  std::uint64_t key = 0;
  std::shared_ptr<link::files::Files> files;
  std::shared_ptr<const link::files::Entries> items;
  std::uint32_t clip = 0;
};

// One file of a placed offer that the tray reads: its Fetch, read from
// position 0 on, under a one-permit semaphore so that reads of one file run
// one after another. Dropping the last reference cancels the running range.
struct RemoteReadState {
  RemoteReadState(base::Executor ex, link::files::Fetch f) : fetch(std::move(f)), lock(std::move(ex), 1) {}
  link::files::Fetch fetch;  // guarded by lock
  base::Semaphore lock;
};

class TrayClipState {
 public:
  TrayClipState() = default;
  TrayClipState(const TrayClipState&) = delete;
  TrayClipState& operator=(const TrayClipState&) = delete;

  // ---- the tray slot ----
  // The channel of the tray connection accepted last, or none.
  [[nodiscard]] std::shared_ptr<ClipChannel> channel() const;
  // A newly accepted connection's channel takes the slot; an older one's
  // reference is dropped.
  void install(std::shared_ptr<ClipChannel> channel);
  // At a connection's end: empties the slot only if it still holds `ours`
  // (a newer connection's channel stays), then forgets the remote reads of
  // `ours`. Each dropped read cancels its range unless a read still holds it.
  void end_connection(const ClipChannel& ours);

  // ---- the placed offers ----
  // The record outlives every session: it holds a session's record only
  // weakly, so that the record goes with its session, on its runtime,
  // and an offer whose session ended is found no more.
  //
  // Removes the entries of the offer's key and those whose session ended,
  // appends it, and drops the oldest beyond kPlacedOffers.
  void place(PlacedOffer offer);
  // Removes every entry of the key.
  void remove_placed(std::uint64_t key);
  // At a session's end: removes every entry of its record's instance.
  void remove_session(std::uint64_t instance);
  // The first entry with the key whose session still runs.
  [[nodiscard]] std::optional<PlacedOffer> find_placed(std::uint64_t key) const;
  // The keys held, oldest first.
  [[nodiscard]] std::vector<std::uint64_t> placed_keys() const;

  // ---- the remote reads, per connection and tray file number ----
  [[nodiscard]] std::shared_ptr<RemoteReadState> remote_read(const ClipChannel& connection, std::uint64_t file) const;
  // Stores the state under the number; one already there is dropped.
  void store_remote_read(const ClipChannel& connection, std::uint64_t file, std::shared_ptr<RemoteReadState> state);
  // "remoteClose": forgets the number's state, if any.
  void remove_remote_read(const ClipChannel& connection, std::uint64_t file);
  [[nodiscard]] std::size_t remote_reads() const;

 private:
  // A connection's numbers start at 1 like every other's: the key holds the
  // connection too, so that two connections that overlap never share a state.
  using ReadKey = std::pair<const ClipChannel*, std::uint64_t>;

  mutable std::mutex slot_mutex_;
  std::shared_ptr<ClipChannel> slot_;  // guarded by slot_mutex_

  struct Held {
    std::uint64_t key = 0;
    std::weak_ptr<link::files::Files> files;
    std::shared_ptr<const link::files::Entries> items;
    std::uint32_t clip = 0;
  };

  mutable std::mutex placed_mutex_;
  std::deque<Held> placed_;  // guarded by placed_mutex_; oldest first

  mutable std::mutex reads_mutex_;
  std::map<ReadKey, std::shared_ptr<RemoteReadState>> reads_;  // guarded by reads_mutex_
};

// The process's record, made on first use and never torn down.
[[nodiscard]] TrayClipState& tray_clip_state();

// The connected tray's channel, or none. It may belong to a connection that
// has just ended: its sends then fail and its requests fail at once.
[[nodiscard]] std::shared_ptr<ClipChannel> tray_clipboard_channel();
// The process's placed offer with the key (a copy holding new references).
[[nodiscard]] std::optional<PlacedOffer> find_placed_offer(std::uint64_t key);

}  // namespace quillet::clipboard
