// The thread that puts the peer's offered files on this computer's clipboard
// and takes them off again ("quillet-clipfil"). Items come through a queue,
// in order: a put adds the offer to the paste tree, served read-only through
// FUSE in the runtime folder, and offers the paths of its top-level items as
// file URIs marked as ours; a withdraw gives up the clipboard when nothing
// changed it since. Either way the peer hears "ready" for a put, so that its
// held paste goes on even when nothing could be placed.
//
// The mount is made at the first put and goes with the thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "quillet/app/clipboard/clipboard_facility.hpp"
#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/base/error.hpp"

namespace quillet::clipboard {

struct PutFiles {
  std::shared_ptr<PeerFiles> files;
};
struct WithdrawFiles {
  std::uint64_t key = 0;
};
using FilesItem = std::variant<PutFiles, WithdrawFiles>;

struct ClipFilesSettings {
  std::shared_ptr<ClipboardFacility> facility;
  // Where the mount point is made; none: the runtime folder.
  std::optional<std::filesystem::path> folder;
  std::filesystem::path device = "/dev/fuse";
};

class ClipFiles {
 public:
  explicit ClipFiles(ClipFilesSettings settings);
  // Ends the thread after the items queued, then unmounts.
  ~ClipFiles();
  // The same while the object stays: every later item is dropped. The
  // offers are kept, so nothing of their sessions is let go here.
  void shut_down();
  ClipFiles(const ClipFiles&) = delete;
  ClipFiles& operator=(const ClipFiles&) = delete;

  void post(FilesItem item);

  // What the thread placed last, for the tests: its key and the clipboard's
  // counter right after placing. Waits until every item posted so far is
  // handled.
  struct Placed {
    std::uint64_t key = 0;
    std::uint32_t sequence = 0;
  };
  [[nodiscard]] std::optional<Placed> placed();

 private:
  void run();
  void handle(PutFiles put);
  void handle(const WithdrawFiles& withdraw);
  [[nodiscard]] base::Result<std::filesystem::path> mounted();

  const ClipFilesSettings settings_;
  const std::shared_ptr<PasteTree> tree_ = std::make_shared<PasteTree>();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FilesItem> queue_;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  std::uint64_t posted_ = 0;     // guarded by mutex_
  std::uint64_t handled_ = 0;    // guarded by mutex_
  std::optional<Placed> placed_;  // guarded by mutex_; written by the thread

  // The thread's alone.
  std::unique_ptr<fuse::PasteMount> mount_;
  std::thread thread_;
};


}  // namespace quillet::clipboard
