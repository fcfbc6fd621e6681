// The peer's placed offers as a read-only folder tree: each offer is the
// folder named by its key in hex, holding its top-level items under their
// paste names. Nothing is asked of the peer when an offer is placed; the
// offer's whole list is built at the first look inside one of its folders,
// and a file's bytes are read through its own PeerFile while a program
// reads it.
//
// An offer stays while it is placed, while a file of it is open, or while it
// is one of the two latest puts of its session that the session hasn't
// withdrawn (the peer serves only its two latest offers).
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
#include "quillet/link/files/peer_files.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"

namespace quillet::clipboard {

namespace fuse = platform::fuse;

class PasteTree final : public fuse::ReadOnlyTree {
 public:
  PasteTree();

  // Adds the offer, or renews it when its key is here already, and returns
  // its top-level items' paths below the tree ("<key>/<name>").
  std::vector<std::string> put(std::shared_ptr<PeerFiles> files);
  // The offer on the clipboard now; none when nothing of ours is.
  void set_placed(std::optional<std::uint64_t> key);
  // Its session took the offer back.
  void withdraw(std::uint64_t key);
  [[nodiscard]] bool holds(std::uint64_t key) const;
  // Every read fails from now on, and the waiting ones end.
  void close();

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
  };
  struct Handle {
    std::shared_ptr<Offer> offer;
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
