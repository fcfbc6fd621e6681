/*
 * Carries one session's queued frames, video and sound to the network, as a set of coroutines that
 * run at once and share the session's current choice of path. Video frames and sound packets are
 * taken from their channels, sealed, and sent on the direct connection while it is active, else on
 * the relay; a video frame that fails on the direct path is tried again on the relay.
 * host_media_writer starts the parts and collects their outcomes over one channel. A closed video
 * or sound channel ends its part with success, while the first error ends them all.
 */
#include "quillet/link/host/media_writer.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/queue/writer.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

using Outcome = base::Result<void>;

// The time left, held at zero once the deadline has passed, so that a timeout made from it can't
// be negative.
base::Duration until(base::Clock& clock, base::TimePoint deadline) {
  const auto now = clock.now();
  return deadline > now ? deadline - now : base::Duration::zero();
}

// Instants in the debug lines: the monotonic clock in µs, the same in every
// process of the machine, so that a frame's way can be followed across them.
std::int64_t micros(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void log_written(std::uint8_t n, std::uint32_t seq, std::string_view path, base::TimePoint received, base::Clock& clock) {
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("stream", n), base::log::field("seq", seq),
                                  base::log::field("path", path), base::log::field("received_us", micros(received)),
                                  base::log::field("written_us", micros(clock.now()))}),
               "video frame written");
}

// Byte 4 of a frame is the media header's kind, byte 7 its length.
bool is_video_frame(const Bytes& f) {
  // The order matters: the size is tested before byte 7 is read. The header is counted from byte
  // 4, so with a length of 24 a frame needs 28 bytes, which also puts the sequence at bytes 8 to
  // 12 within bounds.
  return f.size() >= 8 && f[7] >= 24 && f.size() - 4 >= f[7] && f[4] == 1;
}

// The frame on a new stream of the direct connection, all within a second.
base::Awaitable<base::Result<quic::SendStream>> send_direct(quic::Connection direct, std::uint64_t session_id,
                                                            std::uint8_t n, const Bytes& sealed, base::Clock& clock) {
  // One deadline for both steps: if opening the stream takes 300 ms, the write has 700 ms left.
  const auto deadline = clock.now() + kDirectFrameLimit;
  auto opened = co_await base::with_timeout(clock, kDirectFrameLimit,
                                            lanes::open_lane(direct, session_id, proto::LaneKind::video(n), clock));
  if (!opened) {
    if (opened.error().has<base::TimedOut>()) co_return base::fail("timed out opening a frame stream on the direct path");
    co_return std::unexpected(std::move(opened).error());
  }
  auto written = co_await write_video_frame(*opened, sealed, deadline, clock);
  if (!written) co_return std::unexpected(std::move(written).error().context("the direct path stalled"));
  co_return std::move(*opened);
}

base::Awaitable<Outcome> video_writer(std::shared_ptr<paths::SessionShared> session, std::uint64_t session_id,
                                      std::uint8_t n, VideoStreamInput in, base::Clock& clock) {
  while (auto frame = co_await in.frames.recv()) {
    Bytes& f = *frame;
    if (!is_video_frame(f)) co_return base::fail("not a video packet");
    // Read before sealing, which works in place on these same bytes.
    const auto seq = base::load_le<std::uint32_t>(f.data() + 8);
    const base::TimePoint received = clock.now();
    // Sealed in the producer's buffer: the picture is never copied.
    QUILLET_CO_TRY(crypto::seal_frame(in.seal, f));
    // The frame is sealed once, before a path is chosen, so a second try on the relay sends the
    // same sealed bytes.
    if (auto direct = session->paths().direct_if_active()) {
      auto sent = co_await send_direct(*direct, session_id, n, f, clock);
      if (sent) {
        log_written(n, seq, "direct", received, clock);
        in.in_flight->add(seq, std::move(*sent));
        continue;
      }
      QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("stream", n)}),
                   "writing video to the direct path failed: {:#}", sent.error());
      // A connection already replaced or cleared is none of the direct-path
      // task's concern any more: only the installed one's failure counts.
      if (session->paths().direct() == direct) session->add_direct_failure();
    }
    // Reached with no active direct path or after a failure on it. The relay is asked for anew
    // with each frame.
    quic::Connection relay = session->relay();
    auto stream = co_await lanes::open_lane(relay, session_id, proto::LaneKind::video(n), clock);
    // A stream that can't be opened on the relay ends the writer, whereas a failed write below
    // costs one frame unless the connection itself is lost.
    if (!stream) co_return std::unexpected(std::move(stream).error());
    auto written = co_await write_video_frame(*stream, f, clock.now() + kRelayFrameLimit, clock);
    if (written) {
      log_written(n, seq, "relay", received, clock);
      in.in_flight->add(seq, std::move(*stream));
    } else if (written.error().has<quic::ConnectionLost>()) {
      co_return written;
    } else {
      QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("stream", n), base::log::field("seq", seq)}),
                   "a video frame couldn't be written: {:#}", written.error());
    }
  }
  co_return Outcome{};
}

base::Awaitable<Outcome> audio_writer(std::shared_ptr<paths::SessionShared> session, std::uint64_t session_id,
                                      AudioInput in) {
  // Kept across the loop, because each payload also repeats packets that came before it.
  paths::AudioHistory history;
  while (auto packet = co_await in.packets.recv()) {
    auto payload = paths::pack_audio_payload(history, **packet);
    if (!payload) {
      QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("len", (*packet)->size())}),
                   "dropped an audio packet too large for a datagram");
      continue;
    }
    auto datagram = QUILLET_CO_TRY(paths::seal_audio_datagram(in.seal, session_id, *payload));
    const auto direct = session->paths().direct_if_active();
    // Whether direct was set is needed again below: a lost connection ends the writer only if it
    // was the relay.
    quic::Connection connection = direct ? *direct : session->relay();
    // Starts out as success, so with room at hand the send below goes ahead without a wait.
    base::Result<void> sent;
    if (!connection.datagram_room(datagram.size())) {
      sent = co_await connection.wait_datagram_room(datagram.size(), kDatagramRoomWait);
      // Only a timeout is dealt with here. Another error from the wait skips the send and reaches
      // the checks at the end of the loop.
      if (!sent && sent.error().has<base::TimedOut>()) {
        QLOG_DEBUG(kLog, "the datagram send buffer stayed full, dropped a datagram");
        continue;
      }
    }
    if (sent) sent = connection.send_datagram(datagram);
    if (sent) continue;
    // Losing the relay ends the session; anything else costs one packet.
    if (!direct && sent.error().has<quic::ConnectionLost>()) co_return sent;
    QLOG_DEBUG(kLog, "dropped an audio packet: {:#}", sent.error());
  }
  co_return Outcome{};
}

}  // namespace

base::Awaitable<base::Result<void>> write_video_frame(quic::SendStream& stream, std::span<const std::uint8_t> bytes,
                                                      base::TimePoint deadline, base::Clock& clock) {
  auto written = co_await base::with_timeout(clock, until(clock, deadline), stream.write(bytes));
  if (!written) {
    // Both failures reset the stream, and the caller's stream object can't be used for another
    // try: send_direct and video_writer give it up.
    stream.reset(0);
    if (written.error().has<base::TimedOut>()) co_return base::fail("timed out writing a video frame");
    co_return written;
  }
  stream.finish();
  co_return Outcome{};
}

base::Awaitable<base::Result<void>> host_media_writer(MediaWriterInputs in) {
  auto ex = co_await base::asio::this_coro::executor;
  base::Clock& clock = *in.clock;
  std::vector<base::Awaitable<Outcome>> parts;
  parts.push_back(queue::session_queue_writer(in.queue, queue::kControlQueue, std::move(in.control.relay_stream),
                                              std::move(in.control.seal), in.session, clock));
  parts.push_back(queue::session_queue_writer(in.queue, queue::kBulkQueue, std::move(in.bulk.relay_stream),
                                              std::move(in.bulk.seal), nullptr, clock));
  for (std::size_t n = 0; n < in.video.size(); ++n) {
    // The place in the list becomes the stream number, and with it the kind of lane the frames
    // travel on.
    parts.push_back(video_writer(in.session, in.session_id, static_cast<std::uint8_t>(n), std::move(in.video[n]), clock));
  }
  if (in.audio) parts.push_back(audio_writer(in.session, in.session_id, std::move(*in.audio)));

  // Each part reports its outcome here; the first error wins, and dropping
  // the handles cancels the rest.
  auto [done_tx, done_rx] = base::unbounded_channel<Outcome>(ex);
  std::vector<base::TaskHandle> tasks;
  for (auto& part : parts) {
    tasks.push_back(base::spawn(ex, [](base::Awaitable<Outcome> body, base::Sender<Outcome> done) -> base::Awaitable<void> {
      (void)done.try_send(co_await std::move(body));
    }(std::move(part), done_tx)));
  }
  // The tasks hold the remaining senders. Without this one, recv comes back empty once they are
  // gone, so a task that ended without reporting can't keep the loop waiting.
  done_tx = {};
  for (std::size_t left = tasks.size(); left > 0; --left) {
    auto outcome = co_await done_rx.recv();
    if (!outcome) break;
    // Leaving here destroys tasks, which cancels the parts still running.
    if (!*outcome) co_return std::move(*outcome);
  }
  co_return Outcome{};
}

}  // namespace quillet::link::host
