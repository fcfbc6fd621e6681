/*
 * Reads one file of the peer's offer piece by piece, through ranges requested when they are
 * needed. read starts a range if none runs, and read_range takes chunks from its queue, copies
 * them out and extends the granted window as the reader advances. position_ is where the reader
 * stands and range_->position where the transfer stands; when a seek has set them apart, the next
 * read cancels the range and starts another. A range that fails as busy or closed is retried a
 * limited number of times from the current position.
 */
#include "quillet/link/files/fetch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "quillet/base/channel.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/semaphore.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::link::files {
namespace {

const base::log::Target kReadLog{"quillet_link::files::fetch"};

using proto::FileError;
using proto::FileMsg;

}  // namespace

// The transfer in progress: what the File lane hands over, and where it is.
struct Fetch::Range {
  base::Receiver<RangeMsg> queue;
  Bytes chunk;  // the frame at hand
  std::size_t taken = 0;  // of chunk, handed out
  std::uint64_t position = 0;  // of the next byte it hands out
  std::uint64_t until = 0;     // the end of the window granted
  std::uint32_t id = 0;
  // Held as long as the range exists, so destroying the range gives the place back.
  base::Semaphore::Permit permit;
  std::optional<base::TimePoint> first_by;  // until the peer's first word
};

Fetch::Fetch(std::shared_ptr<Files> files, std::uint32_t clip, proto::FilePath path, std::uint64_t size,
             std::optional<std::uint64_t> mtime, FailuresToldBy told_by)
    : files_(std::move(files)), clip_(clip), path_(std::move(path)), size_(size), mtime_(mtime), told_by_(told_by) {}

Fetch::Fetch(Fetch&&) noexcept = default;

Fetch& Fetch::operator=(Fetch&& other) noexcept {
  if (this != &other) {
    // Has to come first: the running range is withdrawn through this object's own files_, which
    // the next line replaces.
    cancel();
    files_ = std::move(other.files_);
    clip_ = other.clip_;
    path_ = std::move(other.path_);
    size_ = other.size_;
    mtime_ = other.mtime_;
    position_ = other.position_;
    retries_ = other.retries_;
    range_ = std::move(other.range_);
    told_by_ = other.told_by_;
  }
  return *this;
}

Fetch::~Fetch() { cancel(); }

std::string Fetch::name() const { return path_.empty() ? std::string() : path_.back(); }

// Moves only the reader's position. A running range is left alone until the next read compares the
// two, so seeking away and back before reading costs nothing.
void Fetch::seek(std::uint64_t position) { position_ = std::min(position, size_); }

void Fetch::cancel() {
  if (!range_) return;
  // Taken out of range_ first, so a second cancel finds nothing to do.
  std::unique_ptr<Range> range = std::move(range_);
  const bool removed = files_->remove_fetch(range->id);
  // The peer may still be sending: told, it stops and frees its place.
  if (removed || range->position < size_) files_->queue_msg(FileMsg{FileMsg::Cancel{range->id}});
}

base::Awaitable<FileResult<void>> Fetch::start_range() {
  auto waiting = files_->fetch_permit();
  auto permit = co_await std::move(waiting);
  // The wait for a permit can be long, so closing is checked after it.
  if (!permit.valid() || files_->closed()) co_return std::unexpected(FileError::Closed);
  auto [tx, rx] = base::channel<RangeMsg>(files_->runtime(), kRangeQueue);
  const std::uint64_t until = std::min(size_, position_ + kFetchWindow);
  // Entered before the Fetch message is queued, so that the queue for the answer is in place when
  // the peer hears of the id.
  const auto id = files_->enter_fetch(std::move(tx), size_ - position_);
  if (!id) co_return std::unexpected(FileError::Closed);
  auto range = std::make_unique<Range>();
  range->queue = std::move(rx);
  range->position = position_;
  range->until = until;
  range->id = *id;
  range->permit = std::move(permit);
  // Counted from here, so the time spent waiting for a permit isn't held against the peer.
  range->first_by = files_->clock().now() + kFirstWordWait;
  range_ = std::move(range);
  files_->queue_msg(FileMsg{FileMsg::Fetch{*id, clip_, path_, position_, size_, mtime_, until}});
  co_return FileResult<void>{};
}

// Needs a running range and a buffer that isn't empty; read sees to both. It waits only while the
// chunk at hand is used up, and may return fewer bytes than asked for.
base::Awaitable<FileResult<std::size_t>> Fetch::read_range(std::span<std::uint8_t> buffer) {
  Range& r = *range_;
  while (r.taken >= r.chunk.size()) {
    std::optional<RangeMsg> msg;
    if (r.first_by) {
      // A lane refused on its way, its bytes already sent, leaves both
      // sides without a word: the reader bounds its wait for the first.
      base::Clock& clock = files_->clock();
      // A deadline already past gives a wait of zero, not a negative one.
      const auto left = std::max(base::Duration::zero(), *r.first_by - clock.now());
      auto receiving = base::with_timeout(clock, left, r.queue.recv());
      auto got = co_await std::move(receiving);
      if (!got) {
        unanswered_ = true;
        co_return std::unexpected(FileError::Closed);
      }
      msg = std::move(*got);
      // One message of whatever kind ends the time limit; later waits in this range have none.
      r.first_by.reset();
    } else {
      auto receiving = r.queue.recv();
      msg = co_await std::move(receiving);
    }
    if (!msg) co_return std::unexpected(FileError::Closed);
    // Carries no bytes; its use here is to have ended the limited wait above.
    if (std::holds_alternative<LaneArrived>(*msg)) continue;
    if (auto* data = std::get_if<Bytes>(&*msg)) {
      r.chunk = std::move(*data);
      r.taken = 0;
    } else if (auto* error = std::get_if<FileError>(&*msg)) {
      co_return std::unexpected(*error);
    } else {
      // The lane ended before the reader reached the size.
      co_return std::unexpected(FileError::Closed);
    }
  }
  const std::size_t n = std::min(r.chunk.size() - r.taken, buffer.size());
  std::memcpy(buffer.data(), r.chunk.data() + r.taken, n);
  r.taken += n;
  // Both positions advance together, so a difference between them in read can only come from a
  // seek.
  r.position += n;
  position_ += n;
  // Bytes arrived, so the retry limit counts failures in a row, not over the whole file.
  retries_ = 0;
  if (position_ < size_) {
    // The new window is granted while up to kWindowTopUp bytes of the old one are still open, so
    // the peer needn't stop in between. Once it reaches size_, no more credit is sent.
    if (r.until < size_ && r.until - r.position <= kWindowTopUp) {
      r.until = std::min(size_, r.position + kFetchWindow);
      files_->queue_msg(FileMsg{FileMsg::Credit{r.id, r.until}});
    }
  } else {
    // Everything was handed out: the peer sent it all, nothing to cancel.
    std::unique_ptr<Range> done = std::move(range_);
    files_->remove_fetch(done->id);
  }
  co_return n;
}

base::Awaitable<FileResult<std::size_t>> Fetch::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || position_ >= size_) co_return 0;
  if (range_ && range_->position != position_) cancel();
  for (;;) {
    FileError error = FileError::Closed;
    bool running = range_ != nullptr;
    if (!running) {
      auto starting = start_range();
      auto started = co_await std::move(starting);
      if (started.has_value()) {
        running = true;
      } else {
        error = started.error();
      }
    }
    if (running) {
      auto reading = read_range(buffer);
      auto got = co_await std::move(reading);
      if (got.has_value()) co_return got;
      error = got.error();
    }
    // Drops what is left of the failed range. position_ stays, so a retry asks for the bytes after
    // those already handed out and repeats none.
    cancel();
    // A peer that never answered isn't asked again, as each try could cost the full first wait.
    // unanswered_ is set only together with Closed, so the exchange is reached and clears it for
    // the next read.
    const bool again = (error == FileError::Busy || error == FileError::Closed) && !std::exchange(unanswered_, false);
    if (again && retries_ < kBusyRetries && !files_->closed()) {
      ++retries_;
      // The pause grows with each failure in a row: one kBusyPause, then two, then three.
      co_await files_->clock().sleep_for(kBusyPause * retries_);
      continue;
    }
    const std::string file = name();
    QLOG_DEBUG_F(kReadLog,
                 (base::log::Fields{base::log::field("name", file),
                                    base::log::field("error",
                                                     std::string(proto::file_error_name(error).value_or("unknown")))}),
                 "reading a clipboard file failed");
    if (told_by_ == FailuresToldBy::session) files_->report_failure(file, error);
    co_return std::unexpected(error);
  }
}

}  // namespace quillet::link::files
