#include "quillet/link/files/peer_files.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <vector>
#include <utility>

#include "quillet/base/log.hpp"

namespace quillet::link::files {
namespace {

const base::log::Target kAdapterLog{"quillet_link::files::fetch"};

using proto::FileError;

// A parked call's result, set once when its operation ends on the runtime.
template <class T>
using Slot = std::optional<FileResult<T>>;  // guarded by the gate's mutex

// Hands the operation's result to its slot. Dropped uncalled (a runtime
// that shuts down with the operation unfinished), it gives closed.
template <class T>
class Finish {
 public:
  Finish(std::shared_ptr<ParkGate> gate, std::shared_ptr<Slot<T>> slot) : gate_(std::move(gate)), slot_(std::move(slot)) {}
  Finish(Finish&&) noexcept = default;
  Finish& operator=(Finish&&) = delete;
  ~Finish() {
    if (gate_) set(std::unexpected(FileError::Closed));
  }

  void operator()(std::exception_ptr e, FileResult<T> r) {
    set(e ? FileResult<T>(std::unexpected(FileError::Io)) : std::move(r));
  }

 private:
  void set(FileResult<T> r) {
    std::lock_guard lock(gate_->mutex);
    if (!slot_->has_value()) *slot_ = std::move(r);
    gate_->changed.notify_all();
  }

  std::shared_ptr<ParkGate> gate_;
  std::shared_ptr<Slot<T>> slot_;
};

// Runs `op` on the record's runtime and parks this thread until it is done
// or the gate closes; then closed, and `op` goes on alone: it must own all
// it uses.
template <class T>
FileResult<T> park(const std::shared_ptr<Files>& files, const std::shared_ptr<ParkGate>& gate,
                   base::Awaitable<FileResult<T>> op, std::shared_ptr<Slot<T>> slot,
                   std::optional<base::asio::strand<base::Executor>> on = std::nullopt) {
  if (on_runtime_thread(files->runtime())) {
    QLOG_ERROR(kAdapterLog, "the peer's files were read on a thread of the runtime, which would wait for itself");
    return std::unexpected(FileError::Io);
  }
  const auto strand = on ? *on : base::asio::make_strand(files->runtime());
  base::asio::co_spawn(strand, std::move(op), Finish<T>(gate, slot));
  std::unique_lock lock(gate->mutex);
  gate->changed.wait(lock, [&] { return slot->has_value() || gate->closed; });
  if (!slot->has_value()) return std::unexpected(FileError::Closed);
  return std::move(**slot);
}

// The listing with all it uses held by its frame.
base::Awaitable<FileResult<Entries>> list_owned(std::shared_ptr<Files> files, std::uint32_t clip, proto::FilePath path,
                                                bool recursive) {
  auto op = files->list_remote(clip, std::move(path), recursive);
  co_return co_await std::move(op);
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

// The Fetch and the read in progress. While a read runs, only the runtime
// touches `fetch`, `bytes` and `wake`, on the file's strand. An interrupt
// cancels `wake`'s wait, which ends the read; no cancellation signal of
// the caller's is bound to it, since a read left running when the gate
// closes outlives its caller.
struct FetchFile::Reading {
  explicit Reading(Fetch f)
      : fetch(std::move(f)),
        strand(base::asio::make_strand(fetch.files()->runtime())),
        wake(strand) {}
  Fetch fetch;
  std::vector<std::uint8_t> bytes;
  const base::asio::strand<base::Executor> strand;
  base::asio::steady_timer wake;
  // Guarded by the gate's mutex.
  std::shared_ptr<Slot<std::size_t>> last;  // the latest read's; unset while it runs
  std::atomic<bool> interrupted = false;
};

void ParkGate::close() {
  std::lock_guard lock(mutex);
  closed = true;
  changed.notify_all();
}

namespace {

// Until an interrupt; one that came before it started ends it at once.
// Checked and started in one step on the strand, where the interrupt's
// cancel runs too.
base::Awaitable<void> interrupt_of(std::shared_ptr<FetchFile::Reading> reading) {
  if (reading->interrupted) co_return;
  reading->wake.expires_at(base::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await reading->wake.async_wait(base::asio::redirect_error(base::asio::use_awaitable, ec));
}

base::Awaitable<FileResult<std::size_t>> interruptible_read(std::shared_ptr<FetchFile::Reading> reading) {
  using namespace base::asio::experimental::awaitable_operators;
  if (reading->interrupted) co_return std::unexpected(FileError::Closed);
  auto raced = co_await (reading->fetch.read(reading->bytes) || interrupt_of(reading));
  if (raced.index() != 0) co_return std::unexpected(FileError::Closed);
  co_return std::get<0>(std::move(raced));
}

}  // namespace

FetchFile::FetchFile(Fetch fetch, std::shared_ptr<ParkGate> gate)
    : gate_(std::move(gate)),
      size_(fetch.size()),
      name_(fetch.name()),
      reading_(std::make_shared<Reading>(std::move(fetch))) {}

bool FetchFile::still_reading() const {
  std::lock_guard lock(gate_->mutex);
  return reading_->last && !reading_->last->has_value();
}

FileResult<std::size_t> FetchFile::read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  auto slot = std::make_shared<Slot<std::size_t>>();
  {
    std::lock_guard running(gate_->mutex);
    // A read still running can only be one left behind when the gate closed.
    if (gate_->closed || (reading_->last && !reading_->last->has_value())) return std::unexpected(FileError::Closed);
    reading_->last = slot;
    reading_->interrupted = false;
  }
  reading_->bytes.resize(buffer.size());
  auto result = park(reading_->fetch.files(), gate_, interruptible_read(reading_), slot, reading_->strand);
  bool interrupted = false;
  {
    std::lock_guard running(gate_->mutex);
    interrupted = reading_->interrupted.exchange(false);
    // Left running: the runtime keeps the Fetch and the bytes until it ends.
    if (!slot->has_value()) return std::unexpected(FileError::Closed);
  }
  if (interrupted) {
    // Whatever the read had reached, its range goes.
    reading_->fetch.cancel();
    return std::unexpected(FileError::Closed);
  }
  if (result) std::copy_n(reading_->bytes.begin(), *result, buffer.begin());
  return result;
}

void FetchFile::interrupt() {
  std::lock_guard running(gate_->mutex);
  if (!reading_->last || reading_->last->has_value()) return;
  reading_->interrupted = true;
  base::asio::post(reading_->strand, [reading = reading_] { reading->wake.cancel(); });
}

void FetchFile::seek(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  if (!still_reading()) reading_->fetch.seek(position);
}

std::uint64_t FetchFile::position() const {
  std::lock_guard lock(mutex_);
  return still_reading() ? 0 : reading_->fetch.position();
}

std::uint64_t FetchFile::size() const { return size_; }

std::string FetchFile::name() const { return name_; }

Entries LinkPeerFiles::entries() const { return items_ ? *items_ : Entries{}; }

FileResult<Entries> LinkPeerFiles::list(const proto::FilePath& path, bool recursive) {
  return park(files_, gate_, list_owned(files_, clip_, path, recursive), std::make_shared<Slot<Entries>>());
}

std::unique_ptr<PeerFile> LinkPeerFiles::open(const proto::FilePath& path, std::uint64_t size,
                                              std::optional<std::uint64_t> mtime) {
  return std::make_unique<FetchFile>(Fetch(files_, clip_, path, size, mtime, told_by_), gate_);
}

void LinkPeerFiles::ready() { files_->queue_msg(proto::FileMsg{proto::FileMsg::Ready{clip_}}); }

std::uint64_t LinkPeerFiles::key() const { return files_->instance() << 32 | clip_; }

void LinkPeerFiles::close() { gate_->close(); }

}  // namespace quillet::link::files
