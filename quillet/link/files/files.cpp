/*
 * Serves our clipboard files to the peer and keeps the books for reading the peer's. Messages come
 * in through handle_msg and answers leave through queue_msg. A List or Fetch goes through
 * lookup_offer to an OfferRecord and on to a task that lists or sends. In the other direction,
 * list_remote and the fetch table wait for the peer's replies by request number. lock_a_ guards
 * the serving tables and lock_b_ the reading ones, and no method here locks one while holding the
 * other. close marks the record closed first, then empties both sides and wakes their waiters.
 */
#include "quillet/link/files/files.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/key_schedule.hpp"

namespace quillet::link::files {
namespace {

const base::log::Target kLog{"quillet_link::files"};
const base::log::Target kServeLog{"quillet_link::files::serve"};
const base::log::Target kFetchLog{"quillet_link::files::fetch"};

using proto::FileEntry;
using proto::FileError;
using proto::FileMsg;
using proto::FilePath;

std::atomic<std::uint64_t> instances{0};

// Counts 24 bytes an item plus its name bytes, so one item named "a.txt" comes to 29. Only the
// first `count` entries are summed, which lets offer_entries try shorter offers without copying;
// `count` must not exceed the size.
std::uint64_t offer_estimate(const Entries& entries, std::size_t count) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += 24;
    for (const auto& name : entries[i].path) sum += name.size();
  }
  return sum;
}

// A path {"dir", "a.txt"} without a target comes to 32 + 5 + 7 = 44: each name costs its bytes and
// 2 more. cut_page holds the running sum against kPageEstimate.
std::uint64_t page_estimate(const FileEntry& e) {
  std::uint64_t sum = 32;
  for (const auto& name : e.path) sum += name.size() + 2;
  if (e.target) sum += e.target->size();
  return sum;
}

// The empty path needs its own test, since all_of is true for an empty range. Callers use
// path.front() after this check.
bool valid_path(const FilePath& path) {
  return !path.empty() && std::ranges::all_of(path, [](const std::string& n) { return proto::is_valid_file_name(n); });
}

base::log::Fields fetch_fields(std::uint32_t fetch, FileError error) {
  return base::log::Fields{base::log::field("fetch", fetch),
                           base::log::field("error", std::string(proto::file_error_name(error).value_or("unknown")))};
}

// Cached listings and source listings, on the blocking executor.
FileResult<std::shared_ptr<const Entries>> list_blocking(OfferRecord& offer, const FilePath& path, bool recursive) {
  if (auto hit = offer.cached(path, recursive)) return hit;
  FileResult<Entries> listed = recursive ? walk_offer_tree(*offer.source, path) : offer.source->list(path);
  // Only a listing that worked is remembered, so a failed one is tried anew at the next request.
  // Two workers that miss at the same time may both list the folder, as no lock is held while the
  // source works.
  if (!listed) return std::unexpected(listed.error());
  auto shared = std::make_shared<const Entries>(std::move(*listed));
  offer.remember(path, recursive, shared);
  return shared;
}

}  // namespace

// fetch_add gives the value before the addition, so the first number is 1. The counter is atomic,
// so calls from different threads get different numbers.
std::uint64_t next_files_instance() { return instances.fetch_add(1) + 1; }

Entries to_wire_entries(const PeerOffer& offer) { return offer.items ? *offer.items : Entries{}; }

// A flat and a recursive listing of one path are separate entries, hence both are compared. The
// shared pointer keeps a listing usable after remember has pushed it out of the cache.
std::shared_ptr<const Entries> OfferRecord::cached(const FilePath& path, bool recursive) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : cache_) {
    if (c.recursive == recursive && c.path == path) return c.entries;
  }
  return nullptr;
}

// `make` runs under the record's mutex, so that callers at the same time share one check. It must
// not call back into cached or remember, which lock the same mutex. If it returns null, the next
// call makes another attempt.
std::shared_ptr<RelayFitCheck> OfferRecord::relay_fit_check(
    const std::function<std::shared_ptr<RelayFitCheck>()>& make) {
  std::lock_guard lock(mutex_);
  if (!fit_) fit_ = make();
  return fit_;
}

// Listings leave in the order they came: a hit in cached doesn't move an entry back, so the oldest
// goes first even if it was just used.
void OfferRecord::remember(const FilePath& path, bool recursive, std::shared_ptr<const Entries> entries) {
  std::lock_guard lock(mutex_);
  cache_.push_back(Cached{path, recursive, std::move(entries)});
  while (cache_.size() > kListingCache) cache_.pop_front();
}

// Walks breadth first with a queue instead of recursion, handing `visit` paths relative to `base`.
// Only a failure to list `base` itself or too many entries fails the walk; a subfolder that can't
// be listed is told through `failed` by the number its entry had when visited.
FileResult<void> walk_below(OfferSource& source, const FilePath& base,
                            const std::function<bool(proto::FileEntry&&)>& visit,
                            const std::function<void(std::size_t, proto::FileError)>& failed) {
  std::size_t entries = 0;
  // Each folder to list, with its number among the entries (none for `base`).
  std::deque<std::pair<FilePath, std::optional<std::size_t>>> queue;
  queue.emplace_back(FilePath{}, std::nullopt);
  while (!queue.empty()) {
    auto [relative, number] = std::move(queue.front());
    queue.pop_front();
    FilePath folder = base;
    folder.insert(folder.end(), relative.begin(), relative.end());
    auto listed = source.list(folder);
    if (!listed) {
      if (!number) return std::unexpected(listed.error());
      // One locked folder leaves the rest of the walk as it is, as a copy
      // of it here would.
      if (failed) failed(*number, listed.error());
      continue;
    }
    for (auto& entry : *listed) {
      // The last name is taken with back() below, which an empty path doesn't have.
      if (entry.path.empty()) continue;
      FilePath path = relative;
      // Only the entry's last name is taken from the source; the part before it is the walk's own,
      // so paths stay relative to `base` whatever prefix the source gives.
      path.push_back(std::move(entry.path.back()));
      if (entry.kind == proto::FileKind::Dir) {
        // Folders at the depth limit are left out altogether.
        if (base.size() + path.size() >= kPathNames) continue;
        // `entries` is still the count before this folder, which is its index in visiting order.
        // If `base` holds folder "sub" and then "a.txt", "sub" is 0 and "a.txt" is 1; should "sub"
        // fail to list later, `failed` gets 0. Counting before this line would blame the entry
        // after it.
        queue.emplace_back(path, entries);
      }
      // Exactly kListingEntries entries pass; one more fails the whole walk, though `visit` has
      // already had those before it.
      if (++entries > kListingEntries) return std::unexpected(FileError::TooMany);
      entry.path = std::move(path);
      // A visitor that returns false stops the walk early, and that counts as success.
      if (!visit(std::move(entry))) return {};
    }
  }
  return {};
}

// The visitor keeps every entry it is given, so the walk's numbers are indices into `out` and a
// folder's error lands on its own entry. A visitor that skipped entries would break this.
FileResult<Entries> walk_offer_tree(OfferSource& source, const FilePath& base) {
  Entries out;
  auto walked = walk_below(
      source, base,
      [&](proto::FileEntry&& entry) {
        out.push_back(std::move(entry));
        return true;
      },
      [&](std::size_t number, FileError error) { out[number].error = error; });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Cuts the page that starts at index `cursor`, ended by kPageEntries or by the size estimate.
// `next` is the index of the first entry not sent and is absent once the list is through; a cursor
// at or past the end gives an empty page without `next`.
Page cut_page(const Entries& entries, std::uint32_t cursor) {
  Page page;
  if (cursor >= entries.size()) return page;
  std::uint64_t sum = 0;
  std::size_t i = cursor;
  for (; i < entries.size() && page.entries.size() < kPageEntries; ++i) {
    sum += page_estimate(entries[i]);
    // An entry too large for any page still goes, alone.
    if (sum > kPageEstimate && !page.entries.empty()) break;
    page.entries.push_back(entries[i]);
    if (sum > kPageEstimate) {
      // The break skips the loop's own increment, so the entry just sent is stepped over here. If
      // entry 2 of 5 is too large and the cursor is 2, the page holds it alone and `next` is 3;
      // without the step the peer would be sent entry 2 again.
      ++i;
      break;
    }
  }
  if (i < entries.size()) page.next = static_cast<std::uint32_t>(i);
  return page;
}

// The record has to be owned by a shared_ptr from the start, because offer, on_list, on_fetch and
// others call shared_from_this.
std::shared_ptr<Files> Files::create(FilesParts parts) { return std::shared_ptr<Files>(new Files(std::move(parts))); }

// Only the sending half of each watch is kept; closed() reads the current value from the sender.
// Without an executor of its own, the record does its blocking file work on the shared runtime's
// files executor.
Files::Files(FilesParts parts)
    : runtime_(parts.runtime),
      blocking_(parts.blocking ? parts.blocking : base::Runtime::shared().files_executor()),
      session_(std::move(parts.session)),
      sink_(std::move(parts.sink)),
      session_id_(parts.session_id),
      files_own_(std::move(parts.files_own)),
      files_peer_(std::move(parts.files_peer)),
      instance_(parts.instance),
      relay_limit_(parts.relay_limit),
      clock_(parts.clock),
      serve_(std::move(parts.serve)),
      awaiting_ready_(base::watch<std::optional<std::uint32_t>>(parts.runtime, std::nullopt).first),
      closed_(base::watch<bool>(parts.runtime, false).first),
      clip_counter_(parts.clip_counter),
      fetch_counter_(parts.fetch_counter),
      limiter_(parts.runtime, kFetchPermits),
      tasks_(parts.runtime) {}

Files::~Files() = default;

// Gives back the place that on_list counted in walks_. The null check lets a permit without a
// record release nothing. It takes lock_a_, so a permit must not be dropped while that lock is
// held.
Files::WalkPermit::~WalkPermit() {
  if (!files_) return;
  std::lock_guard lock(files_->lock_a_);
  --files_->walks_;
}

bool Files::closed() const { return closed_.borrow(); }

std::size_t Files::walks_running() const {
  std::lock_guard lock(lock_a_);
  return walks_;
}

std::size_t Files::served() const {
  std::lock_guard lock(lock_a_);
  return served_.size();
}

std::vector<std::uint32_t> Files::peer_clips() const {
  std::lock_guard lock(lock_b_);
  return {peer_clips_.begin(), peer_clips_.end()};
}

// Clears the awaited clip whichever it is, unlike a Ready message, which must name it. The
// exchange reports a change only if a clip was being awaited.
void Files::set_ready() {
  awaiting_ready_.modify_if([](std::optional<std::uint32_t>& v) { return std::exchange(v, std::nullopt).has_value(); });
}

// The source's entries are read on the blocking executor, and `self` keeps the record alive across
// that wait. If the source throws, nothing is offered.
base::Awaitable<void> Files::offer(std::shared_ptr<OfferSource> source) {
  auto self = shared_from_this();
  auto read = [source]() -> std::optional<Entries> {
    try {
      return source->entries();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto reading = base::run_blocking(blocking_, std::move(read));
  auto entries = co_await std::move(reading);
  if (entries) self->offer_entries(std::move(source), std::move(*entries));
}

void Files::offer_entries(std::shared_ptr<OfferSource> source, Entries entries) {
  if (entries.size() > kOfferItems) entries.resize(kOfferItems);
  // An offer whose estimate is too large loses a quarter of its items from the end at each step:
  // 100, 75, 56 and so on. A single item that is still too large ends at 1 * 3 / 4 = 0, and then
  // nothing is offered.
  std::size_t count = entries.size();
  while (count > 0 && offer_estimate(entries, count) > kOfferEstimate) count = count * 3 / 4;
  entries.resize(count);
  if (entries.empty()) return;
  std::uint32_t clip;
  {
    std::lock_guard lock(lock_a_);
    // The last number wraps to 1, so 0 is skipped.
    clip_counter_ = clip_counter_ == 0xFFFF'FFFF ? 1 : clip_counter_ + 1;
    clip = clip_counter_;
    // The entries are copied here, as the message below takes the originals. The record is in
    // place before the Offer goes out, so a List or Fetch that answers it finds its clip.
    offers_.push_back(std::make_shared<OfferRecord>(clip, entries, std::move(source)));
    while (offers_.size() > kRecentOffers) offers_.pop_front();
  }
  QLOG_DEBUG_F(kServeLog, (base::log::Fields{base::log::field("clip", clip), base::log::field("items", entries.size())}),
               "offering clipboard files");
  // Set before the Offer is queued, so that a quick Ready finds the clip it has to match.
  awaiting_ready_.send(clip);
  queue_msg(FileMsg{FileMsg::Offer{clip, std::move(entries)}});
}

// Applies one message from the peer; only an Offer gives a result, and after close messages are
// dropped.
std::optional<PeerOffer> Files::handle_msg(FileMsg msg) {
  if (closed()) return std::nullopt;
  return std::visit(
      [&](auto& m) -> std::optional<PeerOffer> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileMsg::Ready>) {
          awaiting_ready_.modify_if([&](std::optional<std::uint32_t>& v) {
            // A Ready for an earlier offer leaves the wait for the newest one standing.
            if (v != m.clip) return false;
            v.reset();
            return true;
          });
        } else if constexpr (std::is_same_v<T, FileMsg::List>) {
          on_list(std::move(m));
        } else if constexpr (std::is_same_v<T, FileMsg::Listing>) {
          on_listing(std::move(m));
        } else if constexpr (std::is_same_v<T, FileMsg::Fetch>) {
          on_fetch(std::move(m));
        } else if constexpr (std::is_same_v<T, FileMsg::Credit>) {
          // The sender is shared out under the lock and used after it, so whatever the watch wakes
          // doesn't run under lock_a_. Cancel below does the same. A number no longer served is
          // ignored.
          std::shared_ptr<base::WatchSender<std::uint64_t>> credit;
          {
            std::lock_guard lock(lock_a_);
            if (auto it = served_.find(m.fetch); it != served_.end()) credit = it->second.credit;
          }
          if (credit) {
            credit->modify_if([&](std::uint64_t& until) {
              // Credit only grows: with `until` at 2,097,152, a message naming 1,000,000 changes
              // nothing.
              if (m.until <= until) return false;
              until = m.until;
              return true;
            });
          }
        } else if constexpr (std::is_same_v<T, FileMsg::Cancel>) {
          std::shared_ptr<base::WatchSender<bool>> cancel;
          {
            std::lock_guard lock(lock_a_);
            if (auto it = served_.find(m.fetch); it != served_.end()) cancel = it->second.cancel;
          }
          if (cancel) cancel->send(true);
        } else if constexpr (std::is_same_v<T, FileMsg::Failed>) {
          on_failed(m);
        } else if constexpr (std::is_same_v<T, FileMsg::Offer>) {
          return on_offer(std::move(m));
        }
        return std::nullopt;
      },
      msg.value);
}

// Checks in order: the path's form (Invalid), the clip among the recent offers (Expired), then its
// first name among the offered items (NotFound). Deeper names aren't looked up here; they are left
// to the offer's source. The returned pointer keeps the record alive even if newer offers push it
// out.
FileResult<std::shared_ptr<OfferRecord>> Files::lookup_offer(std::uint32_t clip, const FilePath& path) const {
  if (path.size() > kPathNames || !valid_path(path)) return std::unexpected(FileError::Invalid);
  std::shared_ptr<OfferRecord> offer;
  {
    std::lock_guard lock(lock_a_);
    auto it = std::ranges::find_if(offers_, [&](const auto& o) { return o->clip == clip; });
    if (it == offers_.end()) return std::unexpected(FileError::Expired);
    offer = *it;
  }
  const bool offered =
      std::ranges::any_of(offer->items, [&](const FileEntry& e) { return !e.path.empty() && e.path.front() == path.front(); });
  if (!offered) return std::unexpected(FileError::NotFound);
  return offer;
}

void Files::on_list(FileMsg::List list) {
  auto offer = lookup_offer(list.clip, list.path);
  if (!offer) {
    queue_msg(FileMsg{FileMsg::Listing{list.req, {}, std::nullopt, offer.error()}});
    return;
  }
  std::optional<WalkPermit> permit;
  // Only a recursive listing that isn't cached counts as a walk; flat and cached ones are never
  // refused as busy.
  if (list.recursive && !(*offer)->cached(list.path, true)) {
    // A walk may list 100,000 entries on a worker of the files pool: a peer
    // gets a few at once, and a clear answer it may retry beyond them.
    bool admitted;
    {
      std::lock_guard lock(lock_a_);
      admitted = walks_ < kWalks;
      if (admitted) ++walks_;
    }
    if (!admitted) {
      QLOG_DEBUG(kServeLog, "refusing a recursive listing: {} are running", kWalks);
      queue_msg(FileMsg{FileMsg::Listing{list.req, {}, std::nullopt, FileError::Busy}});
      return;
    }
    // From here the permit owns the place counted above and gives it back when dropped. The
    // refused branch counted nothing, so it has no permit.
    permit.emplace(shared_from_this());
  }
  tasks_.spawn(list_page(shared_from_this(), std::move(*offer), std::move(list), std::move(permit)), "file listing");
}

// Takes its arguments by value, so the record, the offer and the request live in the coroutine for
// as long as the listing runs. Each page looks up the whole listing again, which the offer's cache
// makes cheap for the pages after the first.
base::Awaitable<void> Files::list_page(std::shared_ptr<Files> self, std::shared_ptr<OfferRecord> offer,
                                       FileMsg::List list, std::optional<WalkPermit> permit) {
  const FilePath path = list.path;
  const bool recursive = list.recursive;
  auto work = [offer, path, recursive]() -> FileResult<std::shared_ptr<const Entries>> {
    try {
      return list_blocking(*offer, path, recursive);
    } catch (const std::exception&) {
      // An exception from the source becomes Io, so the peer still gets an answer to its request.
      return std::unexpected(FileError::Io);
    }
  };
  auto listing = base::run_blocking(self->blocking_, std::move(work));
  auto listed = co_await std::move(listing);
  // The walk's place is freed before the answer is queued, so a peer that asks for another walk on
  // getting it isn't refused because of this one.
  permit.reset();
  if (!listed) {
    self->queue_msg(FileMsg{FileMsg::Listing{list.req, {}, std::nullopt, listed.error()}});
    co_return;
  }
  Page page = cut_page(**listed, list.cursor);
  self->queue_msg(FileMsg{FileMsg::Listing{list.req, std::move(page.entries), page.next, std::nullopt}});
}

void Files::refuse_fetch(std::uint32_t fetch, FileError error) {
  QLOG_DEBUG_F(kServeLog, fetch_fields(fetch, error), "refusing a file fetch");
  queue_msg(FileMsg{FileMsg::Failed{fetch, error}});
}

// Admits a fetch in steps, each refusal answered with Failed: its number, a free place, the offer
// and path, then the offset. An offset equal to the size passes, as a range with no bytes.
void Files::on_fetch(FileMsg::Fetch fetch) {
  std::optional<FileError> refused;
  {
    std::lock_guard lock(lock_a_);
    // Each fetch number keys its own stream cipher: one served twice would
    // reuse nonces, so numbers only grow.
    if (last_fetch_ && fetch.fetch <= *last_fetch_) {
      refused = FileError::Invalid;
    } else {
      // The number is used up even if the fetch is then refused. After 7, a second 7 or a 5 is
      // Invalid; an 8 refused as Busy has to come back under a higher number.
      last_fetch_ = fetch.fetch;
      if (served_.size() >= kServedFiles) refused = FileError::Busy;
    }
  }
  if (refused) return refuse_fetch(fetch.fetch, *refused);
  auto offer = lookup_offer(fetch.clip, fetch.path);
  if (!offer) return refuse_fetch(fetch.fetch, offer.error());
  if (fetch.offset > fetch.size) return refuse_fetch(fetch.fetch, FileError::Invalid);

  auto [credit_tx, credit_rx] = base::watch<std::uint64_t>(runtime_, fetch.until);
  auto [cancel_tx, cancel_rx] = base::watch<bool>(runtime_, false);
  // Copied now because `fetch` is moved into the request on the next line, while the table still
  // needs its number as key.
  const std::uint32_t number = fetch.fetch;
  ServeRequest request{shared_from_this(), std::move(*offer), std::move(fetch), std::move(credit_rx),
                       std::move(cancel_rx)};
  // The task starts on a strand of its own, never inside this call, so its
  // entry is in place before it can remove it.
  std::lock_guard lock(lock_a_);
  // The token tells this entry from another under the same number, so a task that ends late
  // removes only its own.
  const std::uint64_t token = ++served_tokens_;
  auto task = tasks_.spawn(serve_file(shared_from_this(), std::move(request), token), "file serving");
  ServedFile served{token, std::make_shared<base::WatchSender<std::uint64_t>>(std::move(credit_tx)),
                    std::make_shared<base::WatchSender<bool>>(std::move(cancel_tx)), std::move(task)};
  served_.insert_or_assign(number, std::move(served));
}

base::Awaitable<void> Files::serve_file(std::shared_ptr<Files> self, ServeRequest request, std::uint64_t token) {
  // Removes the table entry from a destructor, so it happens whether the serving returns, throws
  // or is aborted. The number is copied out before `request` is moved below, and `self` outlives
  // this object.
  struct Ended {
    Files& files;
    std::uint32_t fetch;
    std::uint64_t token;
    ~Ended() { files.served_file_ended(fetch, token); }
  } ended{*self, request.fetch.fetch, token};
  auto serving = self->serve_ ? self->serve_(std::move(request)) : send_file_task(std::move(request));
  co_await std::move(serving);
}

void Files::served_file_ended(std::uint32_t fetch, std::uint64_t token) {
  // Declared before the lock, so it is destroyed after the unlock: the entry's task handle and
  // senders go without lock_a_ held. remove_fetch and set_failure_sink use the same order.
  std::optional<ServedFile> gone;
  std::lock_guard lock(lock_a_);
  auto it = served_.find(fetch);
  if (it == served_.end() || it->second.token != token) return;
  gone.emplace(std::move(it->second));
  served_.erase(it);
}

// A slot is taken out of the table on its first reply, so a second reply, or one that comes after
// list_page_remote gave up, finds nothing and is dropped.
void Files::on_listing(FileMsg::Listing listing) {
  std::optional<ListingSlot> slot;
  {
    std::lock_guard lock(lock_b_);
    auto it = listings_.find(listing.req);
    if (it == listings_.end()) return;
    slot.emplace(std::move(it->second));
    listings_.erase(it);
  }
  (void)slot->try_send(ListingReply{std::move(listing.entries), listing.next, listing.error});
}

// The entry is removed before the error is passed on, so remove_fetch returns false for this
// number afterwards.
void Files::on_failed(FileMsg::Failed failed) {
  std::optional<RunningFetch> gone;
  {
    std::lock_guard lock(lock_b_);
    auto it = running_.find(failed.fetch);
    if (it == running_.end()) return;
    gone.emplace(std::move(it->second));
    running_.erase(it);
  }
  // A full queue still ends: the lane's own outcome follows, or the queue
  // closes once drained.
  (void)gone->queue.try_send(RangeMsg{failed.error});
}

// Registers a range under a new number with the key derived for it, and must come before its Fetch
// is sent. Numbers run to 0xFFFF'FFFF and go on with 1. Gives nothing once the record is closed.
std::optional<std::uint32_t> Files::enter_fetch(base::Sender<RangeMsg> queue, std::uint64_t expected) {
  std::lock_guard lock(lock_b_);
  // Checked under the lock that close empties the table under.
  if (closed()) return std::nullopt;
  fetch_counter_ = fetch_counter_ == 0xFFFF'FFFF ? 1 : fetch_counter_ + 1;
  const std::uint32_t fetch = fetch_counter_;
  running_.insert_or_assign(fetch, RunningFetch{false, crypto::fetch_key_bytes(files_peer_, fetch), std::move(queue),
                                                expected});
  return fetch;
}

// Lets one lane only take a range: a second claim of the same number gets nothing. The entry stays
// in the table with its own handle on the queue, so a refusal or close still reaches the reader
// while the lane is sending.
std::optional<ClaimedFetch> Files::claim_fetch(std::uint32_t fetch) {
  std::optional<ClaimedFetch> claimed;
  {
    std::lock_guard lock(lock_b_);
    auto it = running_.find(fetch);
    if (it == running_.end() || it->second.claimed) return std::nullopt;
    it->second.claimed = true;
    claimed.emplace(ClaimedFetch{it->second.key, it->second.queue, it->second.expected});
  }
  // First in the range's queue, so there is room; a reader gone already
  // leaves the lane to fail at its first frame.
  (void)claimed->queue.try_send(RangeMsg{LaneArrived{}});
  return claimed;
}

// True only if the range was still listed; on_failed and close may have taken it out before.
bool Files::remove_fetch(std::uint32_t fetch) {
  std::optional<RunningFetch> gone;
  std::lock_guard lock(lock_b_);
  auto it = running_.find(fetch);
  if (it == running_.end()) return false;
  gone.emplace(std::move(it->second));
  running_.erase(it);
  return true;
}

std::size_t Files::running_fetches() const {
  std::lock_guard lock(lock_b_);
  return running_.size();
}

// Keeps items that are a single valid name, the first of each name: "a", "b", "a" becomes "a",
// "b". The clip is remembered even if no item is left. The returned offer holds the record alive.
std::optional<PeerOffer> Files::on_offer(FileMsg::Offer offer) {
  auto kept = std::make_shared<Entries>();
  for (auto& item : offer.items) {
    if (item.path.size() != 1 || !proto::is_valid_file_name(item.path.front())) continue;
    if (std::ranges::any_of(*kept, [&](const FileEntry& k) { return k.path.front() == item.path.front(); })) continue;
    kept->push_back(std::move(item));
  }
  {
    std::lock_guard lock(lock_b_);
    peer_clips_.push_back(offer.clip);
    while (peer_clips_.size() > kPeerClips) peer_clips_.pop_front();
  }
  QLOG_DEBUG_F(kFetchLog,
               (base::log::Fields{base::log::field("clip", offer.clip), base::log::field("items", kept->size())}),
               "the peer offered clipboard files");
  return PeerOffer{shared_from_this(), std::move(kept), offer.clip};
}

void Files::queue_msg(FileMsg msg) {
  // The message is passed without a move, since it is needed again if the sink refuses it.
  if (sink_->try_send(msg)) return;
  tasks_.spawn(retry_send(weak_from_this(), std::move(msg), clock_), "file message retry");
}

// Sleeps before each try, as queue_msg has just failed: kSendTries tries follow that first one.
// The record is held weakly and locked only after each sleep, so a waiting message doesn't keep it
// alive. The clock is a plain pointer and has to outlive this task.
base::Awaitable<void> Files::retry_send(std::weak_ptr<Files> weak, FileMsg msg, base::Clock* clock) {
  for (int attempt = 0; attempt < kSendTries; ++attempt) {
    co_await clock->sleep_for(kSendPause);
    auto self = weak.lock();
    if (!self || self->closed()) co_return;
    if (self->sink_->try_send(msg)) co_return;
  }
  QLOG_DEBUG(kLog, "couldn't send a file message: the session's queue stayed full");
}

// Without a sink the failure is dropped.
void Files::report_failure(std::string name, FileError error) {
  std::lock_guard lock(failure_mutex_);
  if (failures_) (void)failures_->try_send(FileFailure{std::move(name), error});
}

void Files::set_failure_sink(base::Sender<FileFailure> sink) {
  std::optional<base::Sender<FileFailure>> gone;
  std::lock_guard lock(failure_mutex_);
  gone = std::exchange(failures_, std::move(sink));
}

void Files::close() {
  // The exchange lets only the first call through. The flag is set before the tables are emptied,
  // so enter_fetch and list_page_remote, which check it under lock_b_, either refuse or have their
  // entry swept up below.
  if (!closed_.modify_if([](bool& c) { return !std::exchange(c, true); })) return;
  std::map<std::uint32_t, ServedFile> served;
  std::deque<std::shared_ptr<OfferRecord>> offers;
  {
    std::lock_guard lock(lock_a_);
    // The tables are swapped out and worked on after the unlock, because a serving task that ends
    // calls served_file_ended, which takes lock_a_ itself.
    served.swap(served_);
    offers.swap(offers_);
  }
  for (auto& [fetch, file] : served) {
    file.cancel->send(true);
    file.task.abort();
  }
  std::map<std::uint32_t, ListingSlot> listings;
  std::map<std::uint32_t, RunningFetch> running;
  {
    std::lock_guard lock(lock_b_);
    listings.swap(listings_);
    running.swap(running_);
  }
  listings.clear();  // each waiter sees the record closed
  for (auto& [fetch, entry] : running) (void)entry.queue.try_send(RangeMsg{FileError::Closed});
  running.clear();
  // Readers still waiting for a place have no entry in `running`; closing the limiter is what ends
  // their wait.
  limiter_.close();
  awaiting_ready_.send(std::nullopt);
  sink_->detach();
}

base::Awaitable<FileResult<Page>> Files::list_page_remote(std::uint32_t clip, const FilePath& path, bool recursive,
                                                         std::uint32_t cursor) {
  if (closed()) co_return std::unexpected(FileError::Closed);
  auto [slot, reply] = base::channel<ListingReply>(runtime_, 1);
  std::uint32_t req;
  {
    // Checked again under the lock that close empties the table under: a
    // slot is either refused here or dropped by close.
    std::lock_guard lock(lock_b_);
    if (closed()) co_return std::unexpected(FileError::Closed);
    req = ++listing_counter_;
    // The slot is in the table before the List is queued, so even an immediate reply finds it.
    listings_.insert_or_assign(req, std::move(slot));
  }
  queue_msg(FileMsg{FileMsg::List{req, clip, path, recursive, cursor}});
  auto receiving = reply.recv();
  auto waited = co_await base::with_timeout(*clock_, kListingWait, std::move(receiving));
  {
    std::lock_guard lock(lock_b_);
    // After a time-out the slot is still here and has to go; after a reply on_listing has already
    // taken it.
    if (auto it = listings_.find(req); it != listings_.end()) {
      ListingSlot gone = std::move(it->second);
      listings_.erase(it);
    }
  }
  // The outer value is missing when kListingWait ran out, the inner one when close dropped the
  // slot. Both are told as Closed.
  if (!waited || !*waited) co_return std::unexpected(FileError::Closed);
  ListingReply& got = **waited;
  if (got.error) co_return std::unexpected(*got.error);
  // Names from the peer become local paths: drop what no path may hold.
  const auto before = got.entries.size();
  std::erase_if(got.entries, [](const FileEntry& e) { return !valid_path(e.path); });
  if (got.entries.size() != before) {
    QLOG_DEBUG_F(kFetchLog, (base::log::Fields{base::log::field("dropped", before - got.entries.size())}),
                 "dropped entries with bad names from the peer's listing");
  }
  co_return Page{std::move(got.entries), got.next};
}

// Joins the pages into one list. A Busy answer repeats the same page after 1, 2, 3 and so on times
// kBusyPause, at most kBusyRetries times in a row; a page that arrives resets the count. Other
// errors end the listing and drop what was gathered.
base::Awaitable<FileResult<Entries>> Files::list_remote(std::uint32_t clip, FilePath path, bool recursive) {
  auto self = shared_from_this();
  Entries result;
  std::uint32_t cursor = 0;
  std::uint8_t busy = 0;
  for (;;) {
    auto page = co_await self->list_page_remote(clip, path, recursive, cursor);
    if (!page.has_value()) {
      const FileError error = page.error();
      if (error != FileError::Busy || busy >= kBusyRetries || self->closed()) co_return std::unexpected(error);
      ++busy;
      co_await self->clock_->sleep_for(kBusyPause * busy);
      continue;
    }
    busy = 0;
    for (auto& e : page->entries) result.push_back(std::move(e));
    if (!page->next) co_return result;
    // The next cursor must move forward: a peer that answers cursor 500 with 500 again would
    // otherwise keep this loop running for good. The size test bounds what is gathered, and a last
    // page without `next` has returned before it.
    if (*page->next <= cursor || result.size() > kListingEntries) co_return std::unexpected(FileError::TooMany);
    cursor = *page->next;
  }
}

// Sorts a controller message three ways: not a file message, which is left untouched for the
// caller; consumed here; or an offer, handed back for the caller to act on.
ServedMsg serve_controller_file_msg(Files* files, proto::ControllerMsg& msg) {
  auto* file = std::get_if<proto::ControllerMsg::File>(&msg.value);
  if (file == nullptr) return NotAFileMsg{};
  // A variant this version doesn't know, or no record: nothing to do.
  if (!file->msg || files == nullptr) return FileMsgConsumed{};
  if (auto offer = files->handle_msg(std::move(*file->msg))) return std::move(*offer);
  return FileMsgConsumed{};
}

}  // namespace quillet::link::files
