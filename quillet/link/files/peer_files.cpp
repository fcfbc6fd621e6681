#include "quillet/link/files/peer_files.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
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
FileResult<T> park(const std::shared_ptr<Files>& files, base::Awaitable<FileResult<T>> op) {
  if (on_runtime_thread(files->runtime())) {
    QLOG_ERROR(kAdapterLog, "the peer's files were read on a thread of the runtime, which would wait for itself");
    return std::unexpected(FileError::Io);
  }
  auto done = std::make_shared<std::promise<FileResult<T>>>();
  auto result = done->get_future();
  base::asio::co_spawn(base::asio::make_strand(files->runtime()), std::move(op),
                       [done](std::exception_ptr e, FileResult<T> r) {
                         done->set_value(e ? FileResult<T>(std::unexpected(FileError::Io)) : std::move(r));
                       });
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

FileResult<std::size_t> FetchFile::read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  auto files = fetch_.files();
  return park(files, fetch_.read(buffer));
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
  return std::make_unique<FetchFile>(Fetch(files_, clip_, path, size, mtime));
}

void LinkPeerFiles::ready() { files_->queue_msg(proto::FileMsg{proto::FileMsg::Ready{clip_}}); }

std::uint64_t LinkPeerFiles::key() const { return files_->instance() << 32 | clip_; }

}  // namespace quillet::link::files
