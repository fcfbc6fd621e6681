/*
 * Takes the lanes on which the peer sends file contents and turns each into decrypted chunks for
 * the fetch that asked for them. Every arriving lane gets its own task, which reads a fetch
 * number, claims that fetch from the Files record and passes the lane's frames to the fetch's
 * queue. The claim has to come first, since it supplies the key, the queue and the number of bytes
 * expected. After the data, one last message tells the reader whether the range ended well or why
 * it failed; only an exact byte count is success.
 */
#include "quillet/link/files/lane_reader.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/files/serve.hpp"

namespace quillet::link::files {
namespace {

const base::log::Target kLaneLog{"quillet_link::files::fetch"};

using proto::FileError;

// What a failed read of the lane means for the range: the serving side's
// reset codes, else closed (an early end, the connection gone).
FileError read_failure(const base::Error& error) {
  if (const auto* reset = error.find<quic::StreamReset>()) {
    if (reset->code == kLaneFailed) return FileError::Io;
    if (reset->code == kLaneTooLarge) return FileError::TooLarge;
  }
  return FileError::Closed;
}

// The stream ended between two frames. That alone is no success: pass_frames still compares the
// byte count.
struct CleanEnd {};
// The next frame's body: its length read, then the body into a buffer that
// grows with what arrives, so that a declared length costs nothing until
// its bytes are there.
using FrameRead = std::variant<Bytes, CleanEnd, FileError>;

base::Awaitable<FrameRead> read_frame(FileLaneStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the four bytes of the length can take several
  // rounds.
  while (got < prefix.size()) {
    auto reading = stream.read(std::span<std::uint8_t>(prefix).subspan(got));
    auto read = co_await std::move(reading);
    if (!read) co_return read_failure(read.error());
    if (*read == 0) {
      // An end before the first length byte is a frame boundary; after one to three bytes the
      // frame was cut off.
      if (got == 0) co_return CleanEnd{};
      co_return FileError::Closed;
    }
    got += *read;
  }
  const std::uint32_t length = base::load_le<std::uint32_t>(prefix.data());
  // Checked before any buffer is made; a length equal to the limit is still accepted.
  if (length > kFileFrameLimit) co_return FileError::Io;
  Bytes body;
  std::size_t filled = 0;
  while (filled < length) {
    // Doubles when full but never passes the declared length: with 64 KiB filled of 100 KiB, the
    // next size is 100 KiB. The span below is taken afterwards, because resizing may move the
    // bytes.
    if (filled == body.size()) body.resize(std::min<std::size_t>(std::max(body.size() * 2, kFrameBufferStart), length));
    auto reading = stream.read(std::span<std::uint8_t>(body).subspan(filled));
    auto read = co_await std::move(reading);
    if (!read) co_return read_failure(read.error());
    if (*read == 0) co_return FileError::Closed;
    filled += *read;
  }
  co_return body;
}

// The frames of one claimed lane, into the range's queue: the outcome to
// send after them, or nothing when the reader has gone.
base::Awaitable<std::optional<RangeMsg>> pass_frames(FileLaneStream& stream, ClaimedFetch& claimed,
                                                     std::uint32_t fetch) {
  // One state serves all frames of the lane, so it must live outside the loop.
  crypto::OpenState open{crypto::AesGcmKey(claimed.key)};
  std::uint64_t received = 0;
  for (;;) {
    auto reading = read_frame(stream);
    FrameRead frame = co_await std::move(reading);
    if (std::holds_alternative<CleanEnd>(frame)) {
      // A lane that stops early at a frame boundary looks tidy; only the count shows that bytes
      // are lacking.
      if (received == claimed.expected) co_return RangeMsg{RangeEnd{}};
      co_return RangeMsg{FileError::Io};
    }
    if (auto* error = std::get_if<FileError>(&frame)) co_return RangeMsg{*error};
    Bytes& body = std::get<Bytes>(frame);
    auto opened = crypto::open(open, body);
    if (!opened) {
      QLOG_DEBUG_F(kLaneLog, (base::log::Fields{base::log::field("fetch", fetch)}),
                   "a clipboard file frame failed authentication");
      co_return RangeMsg{FileError::Io};
    }
    received += opened->size();
    // Checked before the chunk is queued, so the reader never gets more than it expects: with 100
    // expected, a frame of 60 passes and a following 50 is refused at 110.
    if (received > claimed.expected) co_return RangeMsg{FileError::Io};
    // The plaintext lies at the front of the same buffer; what follows it is cut off before the
    // buffer moves into the queue.
    body.resize(opened->size());
    auto sending = claimed.queue.send(RangeMsg{std::move(body)});
    const bool taken = co_await std::move(sending);
    if (!taken) co_return std::nullopt;
  }
}

class QuicLane final : public FileLaneStream {
 public:
  explicit QuicLane(quic::RecvStream s) : stream_(std::move(s)) {}
  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override { return stream_.read(out); }
  void stop(std::uint64_t code) override { stream_.stop(code); }

 private:
  quic::RecvStream stream_;
};

base::Awaitable<base::Result<void>> read_number(FileLaneStream& stream, std::span<std::uint8_t, 4> out) {
  std::size_t got = 0;
  // Unlike in read_frame, an end before the first byte is a failure here, as a lane must name its
  // fetch.
  while (got < out.size()) {
    auto reading = stream.read(out.subspan(got));
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read).error());
    if (*read == 0) co_return base::fail("the file lane ended before its fetch id");
    got += *read;
  }
  co_return base::Result<void>{};
}

}  // namespace

base::Awaitable<void> receive_file_frames(std::shared_ptr<Files> files, quic::RecvStream stream) {
  // Lives in this coroutine's frame, so the reference passed on stays valid until the awaited call
  // is done.
  QuicLane lane(std::move(stream));
  auto receiving = receive_file_frames(std::move(files), lane);
  co_await std::move(receiving);
}

base::Awaitable<void> receive_file_frames(std::shared_ptr<Files> files, FileLaneStream& stream) {
  std::array<std::uint8_t, 4> number{};
  // Only the fetch number is under this time limit; a lane that never sends it would otherwise
  // keep its task forever.
  auto reading = base::with_timeout(files->clock(), kFetchIdWait, read_number(stream, number));
  auto read = co_await std::move(reading);
  if (!read) {
    stream.stop(kLaneUnread);
    co_return;
  }
  const std::uint32_t fetch = base::load_le<std::uint32_t>(number.data());
  auto claimed = files->claim_fetch(fetch);
  if (!claimed) {
    stream.stop(kLaneUnread);
    co_return;
  }
  auto passing = pass_frames(stream, *claimed, fetch);
  std::optional<RangeMsg> outcome = co_await std::move(passing);
  // Taken off the record before the outcome is queued, so a reader that sees the outcome finds the
  // fetch already gone.
  files->remove_fetch(fetch);
  const bool clean = outcome && std::holds_alternative<RangeEnd>(*outcome);
  // After a clean end nothing is left to stop. In the other cases the peer may still be sending.
  if (!clean) stream.stop(kLaneUnread);
  if (outcome) {
    auto sending = claimed->queue.send(std::move(*outcome));
    (void)co_await std::move(sending);
  }
}

base::Awaitable<void> file_lane_task(std::shared_ptr<Files> files, base::Receiver<lanes::IncomingLane> lanes) {
  auto ex = co_await base::asio::this_coro::executor;
  // Dropped when the channel closes: the lanes still being read stop.
  base::TaskGroup receivers(ex);
  for (;;) {
    auto next = co_await lanes.recv();
    if (!next) break;
    const bool direct = next->source == lanes::LaneSource::Direct;
    QLOG_DEBUG_F(kLaneLog, (base::log::Fields{base::log::field("source", direct ? "Direct" : "Relay")}),
                 "a file lane arrived");
    // Each lane is read in its own task, so a slow one doesn't hold up the next, and each task
    // shares ownership of the record.
    receivers.spawn(receive_file_frames(files, std::move(next->stream)), "file lane");
  }
}

}  // namespace quillet::link::files
