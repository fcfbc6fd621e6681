// The peer's placed offers as a read-only folder tree: each offer is the
// folder named by its key in hex, holding its top-level items under their
// paste names. Nothing is asked of the peer when an offer is placed; the
// offer's whole list is built at the first look inside one of its folders,
// and a file's bytes are read through its own PeerFile while a program
// reads it. An item that can't be pasted (a folder the peer couldn't list,
// a link, a pipe) is there, and a look inside it or opening it fails with
// why, as a locked folder here would.
//
// An offer stays while it is placed, while a file of it is open, or while it
// is one of the two latest puts of its session that the session hasn't
// withdrawn (the peer serves only its two latest offers).
//
// A read that failed only after waiting long (the peer's side gave up on
// something that never answered) is remembered with its range for a short
// while: the kernel asks a failed read again at once, and that repeat, or
// any read starting in the range, fails at once instead of waiting as long
// again.
//
// Locks: the tree's mutex guards the offers, inodes and handles and is never
// held across a call to the peer; each handle's mutex serialises its reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app/clipboard/paste_names.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"

namespace quillet::clipboard {

namespace fuse = platform::fuse;

// A read failing after at least this long failed by a time-out somewhere;
// its range is failed at once for the while after.
inline constexpr base::Duration kSlowReadFailure = std::chrono::seconds(5);
inline constexpr base::Duration kFailedReadMemory = std::chrono::seconds(10);
// Failed ranges kept per offer.
inline constexpr std::size_t kFailedReads = 16;

class PasteTree final : public fuse::ReadOnlyTree {
 public:
  explicit PasteTree(base::Clock& clock = base::system_clock());

  // Adds the offer, or renews it when its key is here already, and returns
  // its top-level items' paths below the tree ("<key>/<name>").
  std::vector<std::string> put(std::shared_ptr<PeerFiles> files);
  // The offer on the clipboard now; none when nothing of ours is.
  void set_placed(std::optional<std::uint64_t> key);
  // Its session took the offer back.
  void withdraw(std::uint64_t key);
  [[nodiscard]] bool holds(std::uint64_t key) const;
  // Sessions whose latest puts are kept: only those with an offer here.
  [[nodiscard]] std::size_t sessions_kept() const;
  // Every call fails from now on, and the waiting ones end, even when the
  // runtime that would answer them is stopped.
  void close() override;

  fuse::Errno<fuse::Node> lookup(std::uint64_t parent, std::string_view name) override;
  fuse::Errno<fuse::Node> attributes(std::uint64_t inode) override;
  fuse::Errno<std::vector<fuse::DirEntry>> list(std::uint64_t inode) override;
  fuse::Errno<std::uint64_t> open(std::uint64_t inode) override;
  fuse::Errno<std::size_t> read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> buffer,
                                const std::atomic<bool>& interrupted) override;
  void interrupt(std::uint64_t handle) override;
  void release(std::uint64_t handle) override;

 private:
  struct Offer;
  struct Node {
    std::uint64_t parent = 0;
    Offer* offer = nullptr;  // none for the root
    bool dir = true;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> mtime;
    proto::FilePath peer_path;
    std::map<std::string, std::uint64_t> children;
    bool listed = true;  // its children are known
    int error = 0;       // an item that can't be pasted: what a look inside it, or opening it, gets
  };
  // A range of one file whose read failed slowly, and until when it counts.
  struct FailedRead {
    std::uint64_t inode = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    base::TimePoint until;
  };
  struct Offer {
    std::uint64_t key = 0;
    std::shared_ptr<PeerFiles> files;
    std::uint64_t folder = 0;
    std::vector<std::uint64_t> inodes;
    std::chrono::system_clock::time_point placed;
    bool withdrawn = false;
    bool populated = false;
    int open_files = 0;
    PasteList list;
    std::deque<FailedRead> failed_reads;  // guarded by the tree's mutex; oldest first
  };
  struct Handle {
    std::shared_ptr<Offer> offer;
    std::uint64_t inode = 0;
    std::unique_ptr<PeerFile> file;
    std::string name;
    std::mutex mutex;  // one read at a time
  };

  fuse::Node node_of(std::uint64_t inode, const Node& node) const;
  // The folder's node once its offer's list is built; locks itself.
  fuse::Errno<std::uint64_t> listed_folder(std::uint64_t inode);
  std::uint64_t add_node(Offer& offer, std::uint64_t parent, const std::string& name, Node node);
  void populate(Offer& offer, const PasteEntries& list);
  void prune();
  // Whether a read of the handle's file at `offset` starts in a range that
  // failed slowly a moment ago; locks itself.
  bool failed_lately(const Handle& handle, std::uint64_t offset);
  void remember_failure(const Handle& handle, std::uint64_t from, std::uint64_t to);

  base::Clock& clock_;
  const std::chrono::system_clock::time_point started_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;                          // guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Offer>> offers_;       // guarded by mutex_; by key
  std::map<std::uint32_t, std::deque<std::uint64_t>> latest_;    // guarded by mutex_; each session's last two puts
  std::map<std::uint64_t, std::shared_ptr<Handle>> handles_;     // guarded by mutex_
  std::optional<std::uint64_t> placed_;                          // guarded by mutex_
  std::uint64_t next_inode_ = fuse::kRootInode + 1;              // guarded by mutex_
  std::uint64_t next_handle_ = 1;                                // guarded by mutex_
  std::atomic<bool> closed_ = false;
};

}  // namespace quillet::clipboard
