#include "quillet/link/files/peer_files.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <utility>

#include "quillet/base/log.hpp"

namespace quillet::link::files {
namespace {

const base::log::Target kAdapterLog{"quillet_link::files::fetch"};

using proto::FileError;

// Runs `op` on the record's runtime and parks this thread until it is done.
// A runtime that drops the operation unfinished (it is shutting down)
// gives closed.
template <class T>
FileResult<T> park(const std::shared_ptr<Files>& files, base::Awaitable<FileResult<T>> op,
                   std::optional<base::asio::strand<base::Executor>> on = std::nullopt,
                   std::shared_ptr<base::asio::cancellation_signal> cancel = nullptr) {
  if (on_runtime_thread(files->runtime())) {
    QLOG_ERROR(kAdapterLog, "the peer's files were read on a thread of the runtime, which would wait for itself");
    return std::unexpected(FileError::Io);
  }
  auto done = std::make_shared<std::promise<FileResult<T>>>();
  auto result = done->get_future();
  auto finished = [done](std::exception_ptr e, FileResult<T> r) {
    done->set_value(e ? FileResult<T>(std::unexpected(FileError::Io)) : std::move(r));
  };
  const auto strand = on ? *on : base::asio::make_strand(files->runtime());
  if (cancel) {
    base::asio::co_spawn(strand, std::move(op), base::asio::bind_cancellation_slot(cancel->slot(), finished));
  } else {
    base::asio::co_spawn(strand, std::move(op), finished);
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(FileError::Closed);
  }
}

}  // namespace

bool on_runtime_thread(const base::Executor& ex) {
  namespace asio = base::asio;
  using Io = asio::io_context::executor_type;
  using Pool = asio::thread_pool::executor_type;
  if (const auto* io = ex.target<Io>()) return io->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<Io>>()) return strand->get_inner_executor().running_in_this_thread();
  if (const auto* pool = ex.target<Pool>()) return pool->running_in_this_thread();
  if (const auto* strand = ex.target<asio::strand<Pool>>()) {
    return strand->get_inner_executor().running_in_this_thread();
  }
  return false;
}

// The read in progress: its strand and the signal that cancels it, and
// whether it was asked to end.
struct FetchFile::Reading {
  std::mutex mutex;
  std::optional<base::asio::strand<base::Executor>> strand;  // guarded by mutex; while a read runs
  std::shared_ptr<base::asio::cancellation_signal> signal;   // guarded by mutex
  std::atomic<bool> interrupted = false;
};

namespace {

// An interrupt that came before the read started on the runtime ends it
// there; one that comes later cancels what it waits for.
base::Awaitable<FileResult<std::size_t>> interruptible_read(Fetch* fetch, std::span<std::uint8_t> buffer,
                                                            std::shared_ptr<FetchFile::Reading> reading) {
  if (reading->interrupted) co_return std::unexpected(FileError::Closed);
  auto op = fetch->read(buffer);
  co_return co_await std::move(op);
}

}  // namespace

FetchFile::FetchFile(Fetch fetch) : fetch_(std::move(fetch)), reading_(std::make_shared<Reading>()) {}

FileResult<std::size_t> FetchFile::read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  auto files = fetch_.files();
  const auto strand = base::asio::make_strand(files->runtime());
  auto signal = std::make_shared<base::asio::cancellation_signal>();
  {
    std::lock_guard running(reading_->mutex);
    reading_->strand = strand;
    reading_->signal = signal;
    reading_->interrupted = false;
  }
  auto result = park(files, interruptible_read(&fetch_, buffer, reading_), strand, signal);
  bool interrupted = false;
  {
    std::lock_guard running(reading_->mutex);
    reading_->strand.reset();
    reading_->signal.reset();
    interrupted = reading_->interrupted.exchange(false);
  }
  if (interrupted) {
    // Whatever the read had reached, its range goes.
    fetch_.cancel();
    return std::unexpected(FileError::Closed);
  }
  return result;
}

void FetchFile::interrupt() {
  std::lock_guard running(reading_->mutex);
  if (!reading_->strand) return;
  reading_->interrupted = true;
  base::asio::post(*reading_->strand, [signal = reading_->signal] { signal->emit(base::asio::cancellation_type::terminal); });
}

void FetchFile::seek(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  fetch_.seek(position);
}

std::uint64_t FetchFile::position() const {
  std::lock_guard lock(mutex_);
  return fetch_.position();
}

std::uint64_t FetchFile::size() const {
  std::lock_guard lock(mutex_);
  return fetch_.size();
}

std::string FetchFile::name() const {
  std::lock_guard lock(mutex_);
  return fetch_.name();
}

Entries LinkPeerFiles::entries() const { return items_ ? *items_ : Entries{}; }

FileResult<Entries> LinkPeerFiles::list(const proto::FilePath& path, bool recursive) {
  return park(files_, files_->list_remote(clip_, path, recursive));
}

std::unique_ptr<PeerFile> LinkPeerFiles::open(const proto::FilePath& path, std::uint64_t size,
                                              std::optional<std::uint64_t> mtime) {
  return std::make_unique<FetchFile>(Fetch(files_, clip_, path, size, mtime, told_by_));
}

void LinkPeerFiles::ready() { files_->queue_msg(proto::FileMsg{proto::FileMsg::Ready{clip_}}); }

std::uint64_t LinkPeerFiles::key() const { return files_->instance() << 32 | clip_; }

}  // namespace quillet::link::files
