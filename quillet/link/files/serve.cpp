/*
 * Takes one accepted fetch from opening the file to telling the peer how it ended. The file is
 * opened and read on the blocking executor, checked against what the fetch expects, and sent as
 * sealed frames on a lane of the direct connection or, failing that, the relay. This work races a
 * branch that waits for a cancel, and whichever ends first gives an Outcome, which a single
 * function turns into resets, control messages and reports. Request and lane live in the task's
 * frame and are used by reference.
 */
#include "quillet/link/files/serve.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/paths/session_shared.hpp"

namespace quillet::link::files {

// Holds the receiving end, which askers copy to wait for one verdict; the sender belongs to the
// coroutine that runs the check.
struct RelayFitCheck {
  explicit RelayFitCheck(base::WatchReceiver<std::optional<bool>> r) : result(std::move(r)) {}
  // None until the check is done.
  const base::WatchReceiver<std::optional<bool>> result;
};

namespace {

const base::log::Target kSendLog{"quillet_link::files::serve"};

using proto::FileError;
using proto::FileMsg;
using proto::FilePath;

// How serving one fetch ended.
struct Sent {};
// Also the outcome when the watch for credit or for cancelling ends without a value.
struct Cancelled {};
struct Refused {
  FileError error;
};
struct StoppedTooLarge {};
// The lane couldn't be opened, or broke after.
struct LaneBroken {};
using Outcome = std::variant<Sent, Cancelled, Refused, StoppedTooLarge, LaneBroken>;

// The lane of one fetch, shared by the work and the ending. A lane left
// neither finished nor reset (the task was aborted) is reset as broken:
// dropping it would finish it, and the reader would take the short file
// for a whole one.
struct Lane {
  Lane() = default;
  // The destructor acts on the stream, so two objects must not answer for the same one.
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (stream && !ended) stream->reset(kLaneBroken);
  }
  // Does nothing before the stream is open or after a first ending, so conclude can call it
  // wherever the fetch stopped.
  void reset(std::uint64_t code) {
    if (!stream || ended) return;
    ended = true;
    stream->reset(code);
  }
  // Unlike reset this needs an open stream. Marking the lane ended keeps the destructor from
  // resetting a file that went out whole.
  void finish() {
    ended = true;
    stream->finish();
  }
  std::optional<quic::SendStream> stream;
  bool ended = false;
};

base::log::Fields fetch_field(std::uint32_t fetch) { return base::log::Fields{base::log::field("fetch", fetch)}; }

std::string error_name(FileError e) { return std::string(proto::file_error_name(e).value_or("unknown")); }

std::string last_name(const FilePath& path) { return path.empty() ? std::string() : path.back(); }

// What a failed write means for the fetch.
std::optional<Outcome> write_failure(const WriteOutcome& written) {
  if (std::holds_alternative<Written>(written)) return std::nullopt;
  // One stop code has a meaning of its own; a stop with another, such as 16, counts as a broken
  // lane.
  if (const auto* stop = std::get_if<StoppedByReader>(&written); stop && stop->code == kLaneTooLarge) {
    return StoppedTooLarge{};
  }
  return LaneBroken{};
}

// Sums the sizes below the folder at `base`, breadth-first as a listing
// walks it, stopping as soon as the sum is over `allowance`.
FileResult<std::uint64_t> walk_sizes(OfferSource& source, const FilePath& base, std::uint64_t allowance) {
  std::uint64_t sum = 0;
  auto walked = walk_below(source, base, [&](proto::FileEntry&& entry) {
    // The entry that goes over is already in the sum: with 400,000 allowed and two files of
    // 250,000, the walk ends at 500,000.
    sum += entry.size;
    return sum <= allowance;
  });
  if (!walked) return std::unexpected(walked.error());
  return sum;
}

base::Awaitable<void> check_fit(base::Executor blocking, std::shared_ptr<OfferRecord> offer, std::uint64_t limit,
                                base::WatchSender<std::optional<bool>> result) {
  auto work = [offer, limit] {
    try {
      return fits_relay_limit(*offer, limit);
    } catch (const std::exception&) {
      // A throw counts as not fitting, so that the askers still get an answer.
      return false;
    }
  };
  auto checking = base::run_blocking(blocking, std::move(work));
  const bool fits = co_await std::move(checking);
  result.send(fits);
}

base::Awaitable<Outcome> wait_cancel(base::WatchReceiver<bool>& cancel) {
  for (;;) {
    // Looked at before the first wait, so a cancel set before this branch ran is not missed.
    if (cancel.borrow()) co_return Cancelled{};
    // A watch that ends unset belongs to a fetch that is being dropped.
    const bool more = co_await cancel.changed();
    if (!more) co_return Cancelled{};
  }
}

// Steps 1 to 9 of serving: the file opened and checked, the lane chosen and
// opened, then frames as the credit allows.
base::Awaitable<Outcome> serve_fetch(ServeRequest& request, Lane& lane) {
  Files& files = *request.files;
  const FileMsg::Fetch& fetch = request.fetch;
  base::Clock& clock = files.clock();

  // The job carries copies of what it needs, as it runs on another executor and must not depend on
  // the request staying alive.
  auto open = [source = request.offer->source, path = fetch.path, offset = fetch.offset]() -> FileResult<OpenedFile> {
    try {
      return source->open(path, offset);
    } catch (const std::exception&) {
      return std::unexpected(FileError::Io);
    }
  };
  auto opening = base::run_blocking(files.blocking(), std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return Refused{opened.error()};
  const proto::FileEntry& entry = opened->entry;
  if (entry.kind != proto::FileKind::File) co_return Refused{FileError::Invalid};
  // The fetch's size decides where sending ends, so a file of another size is turned away before a
  // lane exists. Times are compared just when both sides have one.
  if (entry.size != fetch.size) co_return Refused{FileError::Changed};
  if (entry.mtime && fetch.mtime && *entry.mtime != *fetch.mtime) co_return Refused{FileError::Changed};
  std::shared_ptr<FileReader> reader = std::move(opened->reader);

  const auto& session = files.session();
  if (!session) co_return LaneBroken{};
  // Chosen once for the whole fetch. The size limit applies to the relay alone, so an offer too
  // large for it still goes out over a direct connection.
  std::optional<quic::Connection> connection = session->paths().direct();
  if (!connection) {
    connection = session->relay();
    if (files.relay_limit()) {
      auto fitting = relay_fit(request.files, request.offer, *files.relay_limit());
      const bool fits = co_await std::move(fitting);
      if (!fits) co_return Refused{FileError::TooLarge};
    }
  }
  auto opening_lane = lanes::open_lane(*connection, files.session_id(), proto::LaneKind::file(), clock);
  auto opened_lane = co_await std::move(opening_lane);
  if (!opened_lane) {
    QLOG_DEBUG_F(kSendLog, fetch_field(fetch.fetch), "couldn't open a file lane: {:#}", opened_lane.error());
    co_return LaneBroken{};
  }
  lane.stream.emplace(std::move(*opened_lane));

  // The number goes out unsealed, because the reader needs it to derive the key that opens the
  // frames.
  std::array<std::uint8_t, 4> number{};
  base::store_le(number.data(), fetch.fetch);
  auto writing_number = send_with_timeout(*lane.stream, number, clock);
  const WriteOutcome wrote_number = co_await std::move(writing_number);
  if (auto failed = write_failure(wrote_number)) co_return *failed;

  // The counter starts at 0 for this fetch's key and runs on through its frames, so no two frames
  // share a key and counter.
  crypto::SealState seal{crypto::derive_fetch_key(files.files_own(), fetch.fetch), 0};
  std::uint64_t position = fetch.offset;
  Bytes buffer;
  for (;;) {
    // Tested before the credit, so a fetch that starts at the end of the file finishes without
    // waiting for any.
    if (position >= fetch.size) {
      lane.finish();
      co_return Sent{};
    }
    std::uint64_t credit = request.credit.borrow_and_mark();
    // Credit is a position in the file, not an amount. At position 100,000 a credit of 100,000
    // waits, and a rise to 300,000 allows 200,000 bytes more. A change may still fall short, hence
    // the loop.
    while (credit <= position) {
      const bool more = co_await request.credit.changed();
      if (!more) co_return Cancelled{};
      credit = request.credit.borrow_and_mark();
    }
    // At least 1, since both the credit and the size are past the position here. A file of 600,000
    // bytes with full credit goes as 262,144, 262,144 and 75,712.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(credit, fetch.size) - position, kFileChunk));
    // The buffer moves into the job and comes back with the result: its memory is reused, and the
    // job never writes to memory this coroutine owns.
    auto read = [reader, count, b = std::move(buffer)]() mutable -> std::pair<FileResult<void>, Bytes> {
      try {
        auto got = read_chunk_blocking(*reader, count, b);
        return {std::move(got), std::move(b)};
      } catch (const std::exception&) {
        return {std::unexpected(FileError::Io), Bytes{}};
      }
    };
    auto reading = base::run_blocking(files.blocking(), std::move(read));
    auto chunk = co_await std::move(reading);
    buffer = std::move(chunk.second);
    if (!chunk.first) co_return Refused{chunk.first.error()};
    if (!crypto::seal(seal, buffer, 4)) co_return Refused{FileError::Io};
    // Taken after sealing, so it covers the tag and counter too: a chunk of 75,712 bytes gives
    // 75,736.
    const auto length = static_cast<std::uint32_t>(buffer.size() - 4);
    base::store_le(buffer.data(), length);
    auto writing = send_with_timeout(*lane.stream, buffer, clock);
    const WriteOutcome wrote = co_await std::move(writing);
    if (auto failed = write_failure(wrote)) co_return *failed;
    position += count;
  }
}

// Sent and Cancelled put nothing on the control lane; the other endings queue a Failed, and a
// broken lane is not reported to the user.
void conclude(ServeRequest& request, Lane& lane, const Outcome& outcome) {
  Files& files = *request.files;
  const std::uint32_t fetch = request.fetch.fetch;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Sent>) {
          QLOG_DEBUG_F(kSendLog, fetch_field(fetch), "a clipboard file was sent");
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          lane.reset(kLaneCancelled);
        } else if constexpr (std::is_same_v<T, Refused>) {
          QLOG_DEBUG_F(kSendLog,
                       (base::log::Fields{base::log::field("fetch", fetch), base::log::field("error", error_name(o.error))}),
                       "can't send a clipboard file");
          // The reset code says that a Failed was sent, so the message is queued first.
          files.queue_msg(FileMsg{FileMsg::Failed{fetch, o.error}});
          lane.reset(kLaneFailed);
          files.report_failure(last_name(request.fetch.path), o.error);
        } else if constexpr (std::is_same_v<T, StoppedTooLarge>) {
          lane.ended = true;  // the reader stopped it: nothing to reset
          files.queue_msg(FileMsg{FileMsg::Failed{fetch, FileError::TooLarge}});
          files.report_failure(last_name(request.fetch.path), FileError::TooLarge);
        } else {
          // The fetcher has no time-out of its own: a lane that never reached
          // it, or broke on the way, would leave its read waiting. Told
          // closed, it starts again; one that saw the reset has dropped the
          // id already and ignores this.
          lane.reset(kLaneBroken);
          QLOG_DEBUG_F(kSendLog, fetch_field(fetch), "a file lane broke, the fetch is told closed");
          files.queue_msg(FileMsg{FileMsg::Failed{fetch, FileError::Closed}});
        }
      },
      outcome);
}

}  // namespace

base::Awaitable<WriteOutcome> send_with_timeout(quic::SendStream& stream, std::span<const std::uint8_t> bytes,
                                                base::Clock& clock) {
  // The stream and span are parameters, not captures, so they are kept in the coroutine's frame.
  // Waiting for room and writing share one time limit.
  auto write = [](quic::SendStream& s, std::span<const std::uint8_t> b) -> base::Awaitable<base::Result<void>> {
    auto waiting = s.wait_room(kFileLaneBacklog);
    auto room = co_await std::move(waiting);
    if (!room) co_return room;
    auto writing = s.write(b);
    co_return co_await std::move(writing);
  };
  auto writing = write(stream, bytes);
  auto written = co_await base::with_timeout(clock, kFileWriteLimit, std::move(writing));
  if (written) co_return Written{};
  if (const auto* stop = written.error().find<quic::StreamStopped>()) co_return StoppedByReader{stop->code};
  // A time-out ends here as well, and so counts as a broken lane.
  co_return WriteFailed{};
}

FileResult<void> read_chunk_blocking(FileReader& reader, std::size_t count, Bytes& buffer) {
  // Room for the sealing overhead is reserved now, so that appending it doesn't move the chunk.
  buffer.reserve(4 + count + crypto::kSealOverhead);
  buffer.resize(4 + count);
  std::size_t filled = 0;
  while (filled < count) {
    auto got = reader.read(std::span<std::uint8_t>(buffer).subspan(4 + filled, count - filled));
    if (!got) return std::unexpected(got.error() == FileError::Denied ? FileError::Denied : FileError::Io);
    // The file shrank since it was listed.
    if (*got == 0) return std::unexpected(FileError::Changed);
    filled += *got;
  }
  return {};
}

bool fits_relay_limit(const OfferRecord& offer, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const auto& item : offer.items) {
    total += item.size;
    if (total > limit) return false;
    if (item.kind != proto::FileKind::Dir) continue;
    // The check above keeps the total within the limit, so this subtraction can't wrap. With a
    // limit of 1,000,000 and 600,000 counted, the folder may add 400,000.
    auto walked = walk_sizes(*offer.source, item.path, limit - total);
    if (!walked) return false;
    total += *walked;
    if (total > limit) return false;
  }
  return true;
}

base::Awaitable<bool> relay_fit(std::shared_ptr<Files> files, std::shared_ptr<OfferRecord> offer,
                                std::uint64_t limit) {
  std::optional<base::WatchSender<std::optional<bool>>> first;
  // The callback fills `first` if the record has no check yet, which marks this caller as the one
  // to start it. The verdict belongs to the offer, so a later caller's limit has no effect.
  auto check = offer->relay_fit_check([&] {
    auto [tx, rx] = base::watch<std::optional<bool>>(files->runtime(), std::nullopt);
    first.emplace(std::move(tx));
    return std::make_shared<RelayFitCheck>(std::move(rx));
  });
  // Spawned as a task of its own, so that a cancel of the first fetch doesn't take the check away
  // from the others.
  if (first) files->spawner().spawn(check_fit(files->blocking(), offer, limit, std::move(*first)), "relay fit");
  base::WatchReceiver<std::optional<bool>> result = check->result;
  for (;;) {
    if (auto fits = result.borrow()) co_return *fits;
    // The check was dropped with the record.
    const bool more = co_await result.changed();
    // Read once more, as the sender may have set the verdict just before it went.
    if (!more) co_return result.borrow().value_or(false);
  }
}

base::Awaitable<void> Files::send_file_task(ServeRequest request) {
  // Declared before the branches that refer to it, so it is destroyed after them.
  Lane lane;
  std::vector<base::Awaitable<Outcome>> branches;
  branches.push_back(serve_fetch(request, lane));
  branches.push_back(wait_cancel(request.cancel));
  auto ended = co_await base::select(std::move(branches));
  conclude(request, lane, ended.value);
}

}  // namespace quillet::link::files
