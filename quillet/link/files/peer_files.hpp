// The peer's files for code that runs outside the asynchronous runtime (a
// file system's threads, a command-line copy): every call parks the calling
// thread while the session's runtime does the work.
//
// Never call them on a thread that runs the session's runtime: it would wait
// for itself. Such a call is refused with io and an error line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "quillet/base/asio.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::link::files {

// One open file of the peer's offer. Calls may come from several threads;
// they are taken one at a time.
class PeerFile {
 public:
  virtual ~PeerFile() = default;
  // The bytes placed at the start of `buffer`; 0 at the end of the file or
  // for an empty buffer.
  [[nodiscard]] virtual FileResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // The next read starts at the smaller of `position` and the size.
  virtual void seek(std::uint64_t position) = 0;
  [[nodiscard]] virtual std::uint64_t position() const = 0;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // The path's last name; empty for an empty path.
  [[nodiscard]] virtual std::string name() const = 0;
  // Ends a read in progress on another thread: it fails with closed and
  // its range is cancelled. The file stays usable.
  virtual void interrupt() = 0;
};

// Where the calls parked on one offer and its files wait. Closing it lets
// them all go at once, whether or not the runtime still runs: a process
// ending stops its runtime before it takes its paste folder away.
struct ParkGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;  // guarded by mutex

  void close();
};

// One offer of the peer; shared between threads.
class PeerFiles {
 public:
  virtual ~PeerFiles() = default;
  // The offer's top-level items.
  [[nodiscard]] virtual Entries entries() const = 0;
  // The entries below the folder at `path` (paths relative to it; with
  // `recursive`, every level down).
  [[nodiscard]] virtual FileResult<Entries> list(const proto::FilePath& path, bool recursive) = 0;
  // The file at `path` with the size and time the listing gave, positioned
  // at 0. Nothing moves before the first read.
  [[nodiscard]] virtual std::unique_ptr<PeerFile> open(const proto::FilePath& path, std::uint64_t size,
                                                       std::optional<std::uint64_t> mtime) = 0;
  // Tells the offering side that its files are on our clipboard now; doesn't wait.
  virtual void ready() = 0;
  // This offer within the process: the record's instance above the clip id.
  [[nodiscard]] virtual std::uint64_t key() const = 0;
  // Every call waiting on this offer or its files fails with closed at once,
  // and every later one too.
  virtual void close() = 0;
};

// A Fetch behind the blocking interface; dropping it cancels the transfer.
// A read left running on the runtime when its gate closed keeps the Fetch
// until it ends there.
class FetchFile final : public PeerFile {
 public:
  explicit FetchFile(Fetch fetch, std::shared_ptr<ParkGate> gate = std::make_shared<ParkGate>());

  [[nodiscard]] FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  void seek(std::uint64_t position) override;
  [[nodiscard]] std::uint64_t position() const override;
  [[nodiscard]] std::uint64_t size() const override;
  [[nodiscard]] std::string name() const override;
  void interrupt() override;

  struct Reading;

 private:
  // Whether a read left running after the gate closed still uses the Fetch.
  [[nodiscard]] bool still_reading() const;

  mutable std::mutex mutex_;  // one call at a time
  const std::shared_ptr<ParkGate> gate_;
  const std::uint64_t size_;
  const std::string name_;
  // The Fetch and the read in progress, which interrupt() reaches without
  // mutex_.
  const std::shared_ptr<Reading> reading_;
};

// An offer of the peer over the session's link; `told_by` says who tells
// the user of each read that fails.
class LinkPeerFiles final : public PeerFiles {
 public:
  LinkPeerFiles(std::shared_ptr<Files> files, std::shared_ptr<const Entries> items, std::uint32_t clip,
                FailuresToldBy told_by = FailuresToldBy::session)
      : told_by_(told_by), files_(std::move(files)), items_(std::move(items)), clip_(clip) {}
  explicit LinkPeerFiles(const PeerOffer& offer, FailuresToldBy told_by = FailuresToldBy::session)
      : LinkPeerFiles(offer.files, offer.items, offer.clip, told_by) {}

  [[nodiscard]] Entries entries() const override;
  [[nodiscard]] FileResult<Entries> list(const proto::FilePath& path, bool recursive) override;
  [[nodiscard]] std::unique_ptr<PeerFile> open(const proto::FilePath& path, std::uint64_t size,
                                               std::optional<std::uint64_t> mtime) override;
  void ready() override;
  [[nodiscard]] std::uint64_t key() const override;
  void close() override;
  [[nodiscard]] std::uint32_t clip() const { return clip_; }

 private:
  const FailuresToldBy told_by_;
  const std::shared_ptr<Files> files_;
  const std::shared_ptr<const Entries> items_;
  const std::uint32_t clip_;
  const std::shared_ptr<ParkGate> gate_ = std::make_shared<ParkGate>();
};

// Whether the calling thread is one that runs `ex`'s context.
[[nodiscard]] bool on_runtime_thread(const base::Executor& ex);

}  // namespace quillet::link::files
