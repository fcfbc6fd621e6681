#include "quillet/link/merge/lane_reader.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "quillet/base/timeout.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::link::merge {
namespace {

constexpr std::size_t kMinGrowth = 65'536;

// Notes data arriving on a video stream; nothing for other lanes.
struct ActivityNote {
  VideoActivity* activity;
  std::uint64_t number;
  base::Clock& clock;
  base::Duration lag{};

  void operator()() {
    if (activity) lag = activity->note_activity(number, clock.now());
  }
};

// The body of one frame: the buffer grows as bytes arrive, so an announced
// length costs memory only as data comes.
base::Awaitable<base::Result<Bytes>> read_body(quic::RecvStream& stream, std::size_t length, ActivityNote& note) {
  Bytes body;
  std::size_t got = 0;
  while (got < length) {
    if (got == body.size()) body.resize(std::min(length, std::max(2 * body.size(), kMinGrowth)));
    auto n = co_await stream.read(std::span(body).subspan(got));
    if (!n) co_return std::unexpected(proto::to_error(proto::FrameReadError{std::move(n).error()}));
    if (*n == 0) {
      co_return std::unexpected(proto::to_error(proto::FrameReadError{base::Error("unexpected end of data")}));
    }
    got += *n;
    note();
  }
  co_return body;
}

// Reads on to the end of a stream whose frame is whole: once its end is in,
// letting the stream go makes room for another at once, where a stream let
// go before its end is stopped and counts until the peer answers the stop.
// Anything but a clean end there (more bytes, a reset) changes nothing: the
// frame is whole.
// Our own host ends a frame's stream right after the frame; a peer that
// doesn't is waited for this long, then the frame goes on without its end.
constexpr auto kFrameEndWait = std::chrono::seconds(1);

base::Awaitable<void> read_to_end_of_frame(quic::RecvStream& stream, base::Clock& clock) {
  std::array<std::uint8_t, 1> more{};
  (void)co_await base::with_timeout(clock, kFrameEndWait, stream.read(more));
}

// The stream's frames until its end; nothing or an error. A single-frame
// stream is let go (`stream` emptied) once its frame is read, before the
// frame waits for room in the inbox: the peer's stream limit never waits on
// the session's consumer.
base::Awaitable<std::optional<base::Error>> read_frames(quic::RecvStream& stream, const MergeSource& source,
                                                        base::Sender<MergeItem>& inbox, const ReaderSpec& spec) {
  ActivityNote note{spec.activity.get(), source.number, *spec.clock};
  for (;;) {
    auto length = co_await relay::read_frame_length(stream, spec.frame_budget);
    if (!length) co_return std::move(length).error();
    if (!*length) co_return std::nullopt;
    const std::uint64_t arrival = base::process_micros(*spec.clock);
    note();
    ReadLease lease = co_await spec.budget->reserve(**length);
    auto body = co_await read_body(stream, **length, note);
    if (!body) co_return std::move(body).error();
    MergeItem item{source, MergeItem::Frame{std::move(*body), arrival, note.lag, std::move(lease)}};
    if (spec.single_frame) {
      co_await read_to_end_of_frame(stream, *spec.clock);
      stream = quic::RecvStream{};
    }
    if (!co_await inbox.send(std::move(item))) co_return std::nullopt;  // the merger is gone
    if (spec.single_frame) co_return std::nullopt;
  }
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted ||
         e.code() == boost::asio::experimental::error::channel_cancelled;
}

}  // namespace

base::Awaitable<void> lane_reader_task(quic::RecvStream stream, MergeSource source, base::Sender<MergeItem> inbox,
                                       ReaderSpec spec) {
  MergeItem::End end;
  try {
    end.error = co_await read_frames(stream, source, inbox, spec);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    end = {base::Error(e.what()).context("session stream reader failed"), true};
  } catch (const std::exception& e) {
    end = {base::Error(e.what()).context("session stream reader failed"), true};
  }
  MergeItem item{source, std::move(end)};
  (void)co_await inbox.send(std::move(item));
}

}  // namespace quillet::link::merge
