// A session's file transfer, one record on each side: the files our user
// copied, offered to the peer and served from on demand (its listings page
// by page, its fetches accepted or refused), and the peer's offers, whose
// folders we list with list_remote.
//
// Nothing moves before a paste: an offer names only the top-level items.
// Paths inside an offer are lists of names, each checked, so that no
// request can leave an offered item.
//
// Locks: A guards our offers, the last fetch number, the served files, the
// clip counter and the running walks; B guards the peer's clips, our
// pending listings and our running fetches. No operation holds both, none holds one across a wait
// or an OfferSource call, and every OfferSource call runs on the blocking
// executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/primitives.hpp"
#include "quillet/link/files/offer_source.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::paths {
class SessionShared;
}  // namespace quillet::link::paths

namespace quillet::link::files {

// An offer sends at most this many items, and its estimated size stays
// within the estimate limit (entries cut to 3/4 until it does).
inline constexpr std::size_t kOfferItems = 10'000;
inline constexpr std::uint64_t kOfferEstimate = 1'048'576;
// Our offers that List and Fetch may still name, and the peer's clips kept.
inline constexpr std::size_t kRecentOffers = 2;
inline constexpr std::size_t kPeerClips = 2;
// Names in a requested path, and the depth a recursive listing goes to.
inline constexpr std::size_t kPathNames = 64;
// Listings each offer keeps.
inline constexpr std::size_t kListingCache = 8;
// One page: at most this many entries and, past its first, this estimate.
inline constexpr std::size_t kPageEntries = 1000;
inline constexpr std::uint64_t kPageEstimate = 1'048'576;
// A recursive listing beyond this many entries fails with tooMany.
inline constexpr std::size_t kListingEntries = 100'000;
// Files served at once, and recursive walks of our offers at once.
inline constexpr std::size_t kServedFiles = 8;
inline constexpr std::size_t kWalks = 4;
// A message the session's queue refuses is tried again this often.
inline constexpr int kSendTries = 200;
inline constexpr base::Duration kSendPause = std::chrono::milliseconds(50);
// A page of the peer's listing comes within this of asking.
inline constexpr base::Duration kListingWait = std::chrono::seconds(30);
// A busy answer is asked again after 1, 2 and 3 times this.
inline constexpr base::Duration kBusyPause = std::chrono::milliseconds(300);
inline constexpr std::uint8_t kBusyRetries = 3;
// Ranges of the peer's files read at once, and the messages each range's
// queue holds ahead of its reader.
inline constexpr std::size_t kFetchPermits = 4;
inline constexpr std::size_t kRangeQueue = 12;

// What a File lane hands to the reader of a range: a frame's plaintext, the
// end of the expected bytes, or why the range failed; and first of all, that
// a lane naming the range arrived, the peer's answer however slowly its
// frames follow.
struct RangeEnd {
  friend bool operator==(const RangeEnd&, const RangeEnd&) = default;
};
struct LaneArrived {
  friend bool operator==(const LaneArrived&, const LaneArrived&) = default;
};
using RangeMsg = std::variant<Bytes, RangeEnd, proto::FileError, LaneArrived>;

// Where the record's messages go: the session's queue, without waiting.
class FileMsgSink {
 public:
  virtual ~FileMsgSink() = default;
  // True when the message was queued; false when the queue is full or the
  // sink is detached.
  [[nodiscard]] virtual bool try_send(proto::FileMsg msg) = 0;
  // Every later try_send fails; final.
  virtual void detach() = 0;
};

// A failed transfer of one file, for the user: the file's name and why.
struct FileFailure {
  std::string name;
  proto::FileError error = proto::FileError::Io;
  friend bool operator==(const FileFailure&, const FileFailure&) = default;
};

using Entries = std::vector<proto::FileEntry>;

// The one computation per offer of whether it fits the relay's limit.
struct RelayFitCheck;

// One of our offers, shared by the recent offers and the tasks serving it.
class OfferRecord {
 public:
  OfferRecord(std::uint32_t c, Entries i, std::shared_ptr<OfferSource> s)
      : clip(c), items(std::move(i)), source(std::move(s)) {}

  const std::uint32_t clip;
  const Entries items;
  const std::shared_ptr<OfferSource> source;

  // A listing made before, if any (shared: the cache may drop it meanwhile).
  [[nodiscard]] std::shared_ptr<const Entries> cached(const proto::FilePath& path, bool recursive) const;
  // Keeps a listing, dropping the oldest beyond the cache's size.
  void remember(const proto::FilePath& path, bool recursive, std::shared_ptr<const Entries> entries);
  // The offer's relay-fit check, made by `make` on the first call.
  [[nodiscard]] std::shared_ptr<RelayFitCheck> relay_fit_check(
      const std::function<std::shared_ptr<RelayFitCheck>()>& make);

 private:
  struct Cached {
    proto::FilePath path;
    bool recursive = false;
    std::shared_ptr<const Entries> entries;
  };
  mutable std::mutex mutex_;
  std::deque<Cached> cache_;  // guarded by mutex_; oldest first
  std::shared_ptr<RelayFitCheck> fit_;  // guarded by mutex_
};

class Files;

// The peer's offer as handling it yields: the record, the kept items, the clip.
struct PeerOffer {
  std::shared_ptr<Files> files;
  std::shared_ptr<const Entries> items;
  std::uint32_t clip = 0;
  friend bool operator==(const PeerOffer&, const PeerOffer&) = default;
};

// The console's form of an offer's items.
[[nodiscard]] Entries to_wire_entries(const PeerOffer& offer);

// What a serving task is handed for one accepted fetch; the task ends when
// the file was sent, failed, or the cancel watch turns true.
struct ServeRequest {
  std::shared_ptr<Files> files;
  std::shared_ptr<OfferRecord> offer;
  proto::FileMsg::Fetch fetch;
  base::WatchReceiver<std::uint64_t> credit;  // bytes before this may be sent
  base::WatchReceiver<bool> cancel;
};
using ServeFile = std::function<base::Awaitable<void>(ServeRequest)>;

// A running fetch's entry as the File lane that names it takes it: the key
// that opens its frames, a sender of its range queue and the bytes expected.
struct ClaimedFetch {
  crypto::Key32 key;
  base::Sender<RangeMsg> queue;
  std::uint64_t expected = 0;
};

struct FilesParts {
  base::Executor runtime;   // the record's tasks
  base::Executor blocking;  // every OfferSource call
  std::shared_ptr<paths::SessionShared> session;  // none in tests
  std::shared_ptr<FileMsgSink> sink;
  std::uint64_t session_id = 0;
  crypto::Key32 files_own;   // seals what we serve
  crypto::Key32 files_peer;  // opens what we fetch
  std::uint64_t instance = 0;
  // The largest offer served over the relay; none: no limit.
  std::optional<std::uint64_t> relay_limit;
  base::Clock* clock = &base::system_clock();
  // Sends one accepted file; none: Files::send_file_task on a File lane.
  ServeFile serve;
  // The last clip id and fetch id given out before the first.
  std::uint32_t clip_counter = 0;
  std::uint32_t fetch_counter = 0;
};

// A process-unique number for each record.
[[nodiscard]] std::uint64_t next_files_instance();

// Gives `visit` each entry of the folder at `base` and below, breadth-first,
// with its path relative to `base`, until `visit` returns false: folders
// deeper than the path limit are left out, and more than kListingEntries
// entries is tooMany. A folder below `base` that can't be listed fails
// alone: `failed` hears of it (its number among the entries visited, from
// 0, and why) and the walk goes on; only `base`'s own failure ends it.
// Blocks.
[[nodiscard]] FileResult<void> walk_below(OfferSource& source, const proto::FilePath& base,
                                          const std::function<bool(proto::FileEntry&&)>& visit,
                                          const std::function<void(std::size_t, proto::FileError)>& failed = {});

// The entries walk_below gives, all of them, each folder that couldn't be
// listed carrying its error.
[[nodiscard]] FileResult<Entries> walk_offer_tree(OfferSource& source, const proto::FilePath& base);

// One page of `entries` from `cursor`, and where the next one starts.
struct Page {
  Entries entries;
  std::optional<std::uint32_t> next;
};
[[nodiscard]] Page cut_page(const Entries& entries, std::uint32_t cursor);

class Files : public std::enable_shared_from_this<Files> {
 public:
  [[nodiscard]] static std::shared_ptr<Files> create(FilesParts parts);
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files();

  // Offers the source's items to the peer; nothing when none is left after
  // the limits. The source is asked on the blocking executor.
  [[nodiscard]] base::Awaitable<void> offer(std::shared_ptr<OfferSource> source);
  // The same with the items already read.
  void offer_entries(std::shared_ptr<OfferSource> source, Entries entries);

  // One message of the peer; a PeerOffer for an Offer.
  std::optional<PeerOffer> handle_msg(proto::FileMsg msg);
  // Sends without waiting: a refused message is tried again every 50 ms,
  // 200 times, while the record is open.
  void queue_msg(proto::FileMsg msg);
  void report_failure(std::string name, proto::FileError error);
  // Where failures go from now on; the earlier sender is dropped.
  void set_failure_sink(base::Sender<FileFailure> sink);
  // Ends the record: what comes later is dropped, served files are
  // cancelled, pending listings fail with closed. Idempotent.
  void close();
  [[nodiscard]] bool closed() const;

  // Our latest offer's clip until the peer confirms it; anyone may set it
  // to none (a text was copied since).
  [[nodiscard]] std::optional<std::uint32_t> awaiting_ready() const { return awaiting_ready_.borrow(); }
  void set_ready();
  [[nodiscard]] base::WatchReceiver<std::optional<std::uint32_t>> watch_awaiting_ready(base::Executor ex) const {
    return awaiting_ready_.subscribe(std::move(ex));
  }

  // Our offer that a List or Fetch names, checked in the order that tells
  // invalid from expired from notFound.
  [[nodiscard]] FileResult<std::shared_ptr<OfferRecord>> lookup_offer(std::uint32_t clip,
                                                                       const proto::FilePath& path) const;

  // The whole listing of a folder of the peer's offer, page after page.
  [[nodiscard]] base::Awaitable<FileResult<Entries>> list_remote(std::uint32_t clip, proto::FilePath path,
                                                                 bool recursive);

  // Sends the bytes of one accepted fetch on a File lane, paced by its
  // credit, until they are sent, the fetch fails or is cancelled (serve.cpp).
  static base::Awaitable<void> send_file_task(ServeRequest request);

  // ---- our running fetches of the peer's files (Fetch, the File-lane reader) ----
  // A place among the ranges running at once; an empty one once the record
  // closed.
  [[nodiscard]] base::Awaitable<base::Semaphore::Permit> fetch_permit() { return limiter_.acquire(); }
  // Enters a range expecting `expected` bytes under the next fetch id (never
  // 0); nothing once the record closed.
  [[nodiscard]] std::optional<std::uint32_t> enter_fetch(base::Sender<RangeMsg> queue, std::uint64_t expected);
  // The entry of the File lane that names `fetch`: nothing when there is
  // none or another lane claimed it first. The entry stays until removed;
  // its range hears at once that its lane arrived.
  [[nodiscard]] std::optional<ClaimedFetch> claim_fetch(std::uint32_t fetch);
  // Drops the entry; true when it was there.
  bool remove_fetch(std::uint32_t fetch);
  [[nodiscard]] std::size_t running_fetches() const;

  [[nodiscard]] const base::Executor& runtime() const { return runtime_; }
  // Starts a task that ends with the record.
  [[nodiscard]] base::GroupSpawner spawner() const { return tasks_.spawner(); }
  [[nodiscard]] const base::Executor& blocking() const { return blocking_; }
  [[nodiscard]] base::Clock& clock() const { return *clock_; }
  [[nodiscard]] std::uint64_t instance() const { return instance_; }
  [[nodiscard]] std::uint64_t session_id() const { return session_id_; }
  [[nodiscard]] const std::optional<std::uint64_t>& relay_limit() const { return relay_limit_; }
  [[nodiscard]] const std::shared_ptr<paths::SessionShared>& session() const { return session_; }
  [[nodiscard]] const crypto::Key32& files_own() const { return files_own_; }
  [[nodiscard]] const crypto::Key32& files_peer() const { return files_peer_; }
  // Recursive walks of our offers running now, and files being served.
  [[nodiscard]] std::size_t walks_running() const;
  [[nodiscard]] std::size_t served() const;
  // The peer's last clips, oldest first.
  [[nodiscard]] std::vector<std::uint32_t> peer_clips() const;

 private:
  // Its watches are shared so that they are changed outside lock A.
  struct ServedFile {
    std::uint64_t token = 0;
    std::shared_ptr<base::WatchSender<std::uint64_t>> credit;
    std::shared_ptr<base::WatchSender<bool>> cancel;
    base::AbortHandle task;
  };
  // Returns a walk's place however the walk ends.
  class WalkPermit {
   public:
    explicit WalkPermit(std::shared_ptr<Files> f) : files_(std::move(f)) {}
    WalkPermit(WalkPermit&&) noexcept = default;
    WalkPermit& operator=(WalkPermit&&) = delete;
    ~WalkPermit();

   private:
    std::shared_ptr<Files> files_;
  };
  struct ListingReply {
    Entries entries;
    std::optional<std::uint32_t> next;
    std::optional<proto::FileError> error;
  };
  using ListingSlot = base::Sender<ListingReply>;
  struct RunningFetch {
    bool claimed = false;
    crypto::Key32 key;
    base::Sender<RangeMsg> queue;
    std::uint64_t expected = 0;
  };

  explicit Files(FilesParts parts);

  void on_list(proto::FileMsg::List list);
  void on_listing(proto::FileMsg::Listing listing);
  void on_fetch(proto::FileMsg::Fetch fetch);
  void refuse_fetch(std::uint32_t fetch, proto::FileError error);
  std::optional<PeerOffer> on_offer(proto::FileMsg::Offer offer);
  void served_file_ended(std::uint32_t fetch, std::uint64_t token);
  void on_failed(proto::FileMsg::Failed failed);
  [[nodiscard]] base::Awaitable<FileResult<Page>> list_page_remote(std::uint32_t clip, const proto::FilePath& path,
                                                                   bool recursive, std::uint32_t cursor);

  static base::Awaitable<void> list_page(std::shared_ptr<Files> self, std::shared_ptr<OfferRecord> offer,
                                         proto::FileMsg::List list, std::optional<WalkPermit> permit);
  static base::Awaitable<void> serve_file(std::shared_ptr<Files> self, ServeRequest request, std::uint64_t token);
  static base::Awaitable<void> retry_send(std::weak_ptr<Files> weak, proto::FileMsg msg, base::Clock* clock);

  const base::Executor runtime_;
  const base::Executor blocking_;
  const std::shared_ptr<paths::SessionShared> session_;
  const std::shared_ptr<FileMsgSink> sink_;
  const std::uint64_t session_id_;
  const crypto::Key32 files_own_;
  const crypto::Key32 files_peer_;
  const std::uint64_t instance_;
  const std::optional<std::uint64_t> relay_limit_;
  base::Clock* const clock_;
  const ServeFile serve_;

  base::WatchSender<std::optional<std::uint32_t>> awaiting_ready_;
  base::WatchSender<bool> closed_;

  mutable std::mutex lock_a_;
  std::deque<std::shared_ptr<OfferRecord>> offers_;  // guarded by lock_a_; oldest first
  std::optional<std::uint32_t> last_fetch_;          // guarded by lock_a_
  std::map<std::uint32_t, ServedFile> served_;       // guarded by lock_a_
  std::uint32_t clip_counter_ = 0;                   // guarded by lock_a_
  std::uint64_t served_tokens_ = 0;                  // guarded by lock_a_
  std::size_t walks_ = 0;                            // guarded by lock_a_

  mutable std::mutex lock_b_;
  std::deque<std::uint32_t> peer_clips_;          // guarded by lock_b_; oldest first
  std::map<std::uint32_t, ListingSlot> listings_;  // guarded by lock_b_
  std::uint32_t listing_counter_ = 0;             // guarded by lock_b_
  std::map<std::uint32_t, RunningFetch> running_;  // guarded by lock_b_
  std::uint32_t fetch_counter_ = 0;               // guarded by lock_b_
  base::Semaphore limiter_;

  std::mutex failure_mutex_;
  std::optional<base::Sender<FileFailure>> failures_;  // guarded by failure_mutex_

  // The listing, serving and retry tasks; declared last, so they are
  // cancelled first.
  base::TaskGroup tasks_;
};

// What the host's receive loop makes of one controller message.
struct NotAFileMsg {};
struct FileMsgConsumed {};
using ServedMsg = std::variant<NotAFileMsg, FileMsgConsumed, PeerOffer>;
// The host's receive loop hands every message here first; `files` is the
// session's record, if it has one.
[[nodiscard]] ServedMsg serve_controller_file_msg(Files* files, proto::ControllerMsg& msg);

}  // namespace quillet::link::files
