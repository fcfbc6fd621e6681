// An offer of the peer held in memory: its folders and files are the
// test's, and it counts what is asked of it. Reads can be made to fail from
// an offset on, to wait until they are interrupted, or to fail as a peer
// that never answers does, after a time-out on a manual clock. Lists can be
// held until let go or closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/link/files/peer_files.hpp"

namespace quillet::clipboard::testing {

using link::files::FileResult;
using link::files::PeerFile;
using link::files::PeerFiles;

class FakePeerFiles final : public PeerFiles, public std::enable_shared_from_this<FakePeerFiles> {
 public:
  explicit FakePeerFiles(std::uint64_t key = 0x1'0000'0001) : key_(key) {}

  // Adds a file (with its folders) or a folder; the first name is a
  // top-level item.
  void add_file(const proto::FilePath& path, std::string bytes, std::optional<std::uint64_t> mtime = {}) {
    std::lock_guard lock(mutex_);
    add_folders(proto::FilePath(path.begin(), path.end() - 1));
    put(path, proto::FileKind::File, bytes.size(), mtime);
    contents_[path] = std::move(bytes);
  }
  void add_folder(const proto::FilePath& path) {
    std::lock_guard lock(mutex_);
    add_folders(path);
  }
  void add_link(const proto::FilePath& path) {
    std::lock_guard lock(mutex_);
    add_folders(proto::FilePath(path.begin(), path.end() - 1));
    put(path, proto::FileKind::Link, 0, {});
  }
  // An item listed with an error: a folder the peer couldn't list (nothing
  // below it is listed), a file it won't serve.
  void add_failed(const proto::FilePath& path, proto::FileKind kind, proto::FileError error) {
    std::lock_guard lock(mutex_);
    add_folders(proto::FilePath(path.begin(), path.end() - 1));
    put(path, kind, 0, {});
    order_.back().error = error;
  }
  // Listings fail with this from now on; none: they work again.
  void fail_lists(std::optional<proto::FileError> error) {
    std::lock_guard lock(mutex_);
    list_error_ = error;
  }
  // Reads of any file fail from this offset on.
  void fail_reads_from(std::uint64_t offset) { fail_from_ = offset; }
  // Reads wait for an interrupt, which fails them with closed.
  void hang_reads(bool hang) { hang_ = hang; }
  // Each read moves `clock` on by `wait`, then fails with io; none: reads
  // work again.
  void time_out_reads(base::ManualClock* clock, base::Duration wait = {}) {
    time_out_clock_ = clock;
    time_out_wait_ = wait;
  }
  // Lists are held until let go.
  void hold_lists(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    changed_.notify_all();
  }

  std::vector<proto::FileEntry> entries() const override {
    std::lock_guard lock(mutex_);
    std::vector<proto::FileEntry> top;
    for (const auto& e : order_) {
      if (e.path.size() == 1) top.push_back(e);
    }
    return top;
  }
  FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path, bool recursive) override {
    std::unique_lock lock(mutex_);
    ++lists;
    changed_.wait(lock, [&] { return !holding_ || closed_; });
    if (closed_) return std::unexpected(proto::FileError::Closed);
    if (list_error_) return std::unexpected(*list_error_);
    // Breadth-first: by depth, then in the order added.
    std::vector<proto::FileEntry> below;
    for (std::size_t depth = path.size() + 1;; ++depth) {
      bool any = false;
      for (const auto& e : order_) {
        if (e.path.size() != depth || !std::equal(path.begin(), path.end(), e.path.begin())) continue;
        any = true;
        proto::FileEntry rel = e;
        rel.path.erase(rel.path.begin(), rel.path.begin() + static_cast<std::ptrdiff_t>(path.size()));
        below.push_back(std::move(rel));
      }
      if (!any || !recursive) break;
    }
    return below;
  }
  std::unique_ptr<PeerFile> open(const proto::FilePath& path, std::uint64_t size,
                                 std::optional<std::uint64_t>) override {
    ++opens;
    std::lock_guard lock(mutex_);
    auto found = contents_.find(path);
    return std::make_unique<File>(shared_from_this(), found == contents_.end() ? std::string() : found->second,
                                  size, path.empty() ? std::string() : path.back());
  }
  void ready() override { ++readies; }
  std::uint64_t key() const override { return key_; }
  // Held lists end; reads end by their interrupts.
  void close() override {
    ++closes;
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  std::atomic<int> lists = 0;
  std::atomic<int> opens = 0;
  std::atomic<int> reads = 0;  // reads that returned bytes
  std::atomic<int> read_calls = 0;
  std::atomic<int> readies = 0;
  std::atomic<int> interrupts = 0;
  std::atomic<int> files_open = 0;
  std::atomic<int> closes = 0;

 private:
  class File final : public PeerFile {
   public:
    File(std::shared_ptr<FakePeerFiles> owner, std::string bytes, std::uint64_t size, std::string name)
        : owner_(std::move(owner)), bytes_(std::move(bytes)), size_(size), name_(std::move(name)) {
      ++owner_->files_open;
    }
    ~File() override { --owner_->files_open; }
    FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
      ++owner_->read_calls;
      if (base::ManualClock* clock = owner_->time_out_clock_) {
        clock->advance(owner_->time_out_wait_);
        return std::unexpected(proto::FileError::Io);
      }
      if (owner_->hang_) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return interrupted_; });
        interrupted_ = false;
        return std::unexpected(proto::FileError::Closed);
      }
      if (position_ >= owner_->fail_from_) return std::unexpected(proto::FileError::Io);
      const std::uint64_t end = std::min<std::uint64_t>({size_, bytes_.size(), owner_->fail_from_});
      if (buffer.empty() || position_ >= end) return 0;
      // At most 64 KiB at a time, as a range's chunks come.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), end - position_, 65536}));
      std::memcpy(buffer.data(), bytes_.data() + position_, n);
      position_ += n;
      ++owner_->reads;
      return n;
    }
    void seek(std::uint64_t position) override { position_ = std::min(position, size_); }
    std::uint64_t position() const override { return position_; }
    std::uint64_t size() const override { return size_; }
    std::string name() const override { return name_; }
    void interrupt() override {
      ++owner_->interrupts;
      std::lock_guard lock(mutex_);
      interrupted_ = true;
      changed_.notify_all();
    }

   private:
    std::shared_ptr<FakePeerFiles> owner_;
    std::string bytes_;
    std::uint64_t size_;
    std::string name_;
    std::uint64_t position_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool interrupted_ = false;  // guarded by mutex_
  };

  void add_folders(const proto::FilePath& path) {
    for (std::size_t n = 1; n <= path.size(); ++n) {
      proto::FilePath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
      if (!known_.contains(prefix)) put(prefix, proto::FileKind::Dir, 0, {});
    }
  }
  void put(const proto::FilePath& path, proto::FileKind kind, std::uint64_t size, std::optional<std::uint64_t> mtime) {
    known_.insert({path, order_.size()});
    order_.push_back(proto::FileEntry{path, kind, size, mtime, {}});
  }

  const std::uint64_t key_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<proto::FilePath, std::size_t> known_;          // guarded by mutex_
  std::vector<proto::FileEntry> order_;                   // guarded by mutex_
  std::map<proto::FilePath, std::string> contents_;       // guarded by mutex_
  std::optional<proto::FileError> list_error_;            // guarded by mutex_
  bool holding_ = false;                                  // guarded by mutex_
  bool closed_ = false;                                   // guarded by mutex_
  std::atomic<std::uint64_t> fail_from_ = UINT64_MAX;
  std::atomic<bool> hang_ = false;
  std::atomic<base::ManualClock*> time_out_clock_ = nullptr;
  std::atomic<base::Duration> time_out_wait_{};
};

}  // namespace quillet::clipboard::testing
