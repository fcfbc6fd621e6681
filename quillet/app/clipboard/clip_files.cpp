/*
 * Callers append to a queue under mutex_; one worker thread swaps out whole batches and handles
 * them in posting order with the lock released, so a slow mount or clipboard call doesn't hold up
 * post. One condition variable carries every signal: new items, stopping, and the progress of
 * handled_ that placed() compares with posted_. placed_ ties a put to its later withdraw: the key
 * tells whose files were placed, the sequence what the clipboard's counter read right after.
 * Shutdown lets the worker drain the queue and joins it before touching mount_, which until then
 * is the worker's alone.
 */
#include "quillet/app/clipboard/clip_files.hpp"

#include <pthread.h>

#include <atomic>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::clipboard {
namespace {

namespace fs = std::filesystem;

const base::log::Target kLog{"quillet_app::clipboard"};

// Once per process, however many pastes fail for it.
std::atomic<bool> fuse_warned = false;

}  // namespace

ClipFiles::ClipFiles(ClipFilesSettings settings) : settings_(std::move(settings)) {
  // Started in the body, when every member run() uses is already initialised.
  thread_ = std::thread([this] { run(); });
}

ClipFiles::~ClipFiles() { shut_down(); }

// The first call does the teardown; a later one, such as the destructor's after an explicit call,
// returns at once, since a second join would throw.
void ClipFiles::shut_down() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined without mutex_ held: the worker needs it to take the remaining items and count them.
  thread_.join();
  // Reads waiting on the peer end first, then the folder goes.
  tree_->close();
  mount_.reset();
}

void ClipFiles::post(FilesItem item) {
  std::lock_guard lock(mutex_);
  // A dropped item isn't counted in posted_ either, or placed() would wait forever for it.
  if (stopping_) return;
  queue_.push_back(std::move(item));
  ++posted_;
  changed_.notify_all();
}

std::optional<ClipFiles::Placed> ClipFiles::placed() {
  std::unique_lock lock(mutex_);
  // Both counters are read afresh at each wake-up, so items posted during the wait extend it.
  changed_.wait(lock, [&] { return handled_ == posted_; });
  return placed_;
}

void ClipFiles::run() {
  // The design's "quillet-clipfiles", cut to the 15 bytes a name may have.
  pthread_setname_np(pthread_self(), "quillet-clipfil");
  for (;;) {
    std::deque<FilesItem> items;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_; with items left they are handled first, and the next
      // round ends the thread.
      if (queue_.empty()) return;
      items.swap(queue_);
    }
    for (auto& item : items) {
      std::visit([&](auto& i) { handle(std::move(i)); }, item);
      std::lock_guard lock(mutex_);
      // Counted only after handle returns, so placed() sees the item's result. The lock comes
      // after it too, because the handlers take mutex_ themselves and it isn't recursive.
      ++handled_;
      changed_.notify_all();
    }
  }
}

// Keeps the first mount that succeeds; a failure leaves mount_ empty, so the next put tries again.
base::Result<fs::path> ClipFiles::mounted() {
  if (mount_) return mount_->point();
  fs::path folder;
  if (settings_.folder) {
    folder = *settings_.folder;
  } else {
    folder = QUILLET_TRY(platform::runtime_dir());
  }
  mount_ = QUILLET_TRY(fuse::PasteMount::mount(tree_, fuse::MountSettings{folder, settings_.device}));
  return mount_->point();
}

void ClipFiles::handle(PutFiles put) {
  const std::uint64_t key = put.files->key();
  auto point = mounted();
  if (!point) {
    if (!fuse_warned.exchange(true)) {
      QLOG_WARN(kLog, "can't paste the peer's files here: {}; install the fuse3 package", point.error().chain_text());
    }
  } else {
    std::vector<std::string> paths;
    // The tree's paths are relative to the mount point: key 0x500000002 with an item "notes" is
    // offered as the mount point plus /500000002/notes.
    for (const auto& below : tree_->put(put.files)) paths.push_back((*point / below).string());
    if (!paths.empty()) {
      auto offered = settings_.facility->offer_file_list(std::move(paths), true);
      if (!offered) {
        QLOG_WARN(kLog, "can't put the peer's files on the clipboard: {}", offered.error().chain_text());
      } else {
        const std::uint32_t sequence = settings_.facility->sequence();
        QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("key", key)}), "put the peer's files on the clipboard");
        tree_->set_placed(key);
        std::lock_guard lock(mutex_);
        placed_ = Placed{key, sequence};
      }
    }
  }
  // The offering side waits for this before its paste goes on, placed or not.
  put.files->ready();
}

// Only a withdraw of the placed key touches the clipboard. With key 2 placed, withdrawing key 1
// leaves placed_ alone and just takes key 1 out of the tree.
void ClipFiles::handle(const WithdrawFiles& withdraw) {
  std::optional<Placed> placed;
  {
    std::lock_guard lock(mutex_);
    if (placed_ && placed_->key == withdraw.key) placed = std::exchange(placed_, std::nullopt);
  }
  if (placed) {
    // Left alone when the user copied something else since.
    settings_.facility->release_if_unchanged(placed->sequence);
    tree_->set_placed(std::nullopt);
  }
  tree_->withdraw(withdraw.key);
}


}  // namespace quillet::clipboard
