/*
 * Runs four coroutine branches over one SessionStreams and returns the result of whichever
 * finishes first. The control and bulk branches pull messages from their lanes, pass them through
 * the shared dispatch and send on the events it yields; the other two turn datagrams into pongs,
 * echo samples, feedback and microphone packets. The control branch can end the loop with Ok or an
 * error, the bulk branch just with an error, and the datagram branches park once their queue
 * closes. The task wrapper owns the struct for the whole run, so the references held by the
 * branches stay valid.
 */
#include "quillet/link/host/session_loop.hpp"

#include <deque>
#include <utility>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/proto/handshake.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

using Outcome = base::Result<void>;

// A branch with nothing more to do waits here until the loop ends.
base::Awaitable<Outcome> idle() {
  base::Notifier never(co_await base::asio::this_coro::executor, 1);
  co_await base::wait_for(never);
  co_return Outcome{};
}

// Stamps the shared liveness record. Callers get here after the confirmation was read or a
// datagram opened, so bytes that fail to open don't count as a sign of life. The dispatch clock
// must be set whenever last_heard is.
void alive(SessionStreams& s) {
  if (s.dispatch.last_heard) note_controller_alive(*s.dispatch.last_heard, *s.dispatch.clock);
}

base::Awaitable<Outcome> control_branch(SessionStreams& s) {
  auto first = co_await s.control->merger.next_frame();
  if (!first) co_return std::unexpected(std::move(first).error());
  auto* frame = std::get_if<merge::MergeOutput::Frame>(&first->value);
  if (frame == nullptr) co_return Outcome{};  // the lane ended unconfirmed
  if (auto confirmed = proto::read_confirmation(frame->plaintext); !confirmed) co_return confirmed;
  alive(s);
  // Fired before the first message is read, so a waiter learns of the confirmation even if the
  // next frame fails the lane.
  if (s.confirmed) std::move(*s.confirmed).send(Confirmed{});
  s.confirmed.reset();
  for (;;) {
    auto msg = co_await recv_controller_msg(*s.control);
    if (!msg) co_return std::unexpected(std::move(msg).error());
    if (!*msg) co_return Outcome{};
    auto event = s.dispatch.dispatch(std::move(**msg));
    // A full channel suspends just this branch; a failed send means the receiver is gone and ends
    // the session with Ok.
    if (event && !co_await s.control_events.send(std::move(*event))) co_return Outcome{};
  }
}

base::Awaitable<Outcome> bulk_branch(SessionStreams& s) {
  for (;;) {
    auto msg = co_await recv_controller_msg(*s.bulk);
    if (!msg) co_return std::unexpected(std::move(msg).error());
    if (!*msg) break;
    auto event = s.dispatch.dispatch(std::move(**msg));
    if (event && !co_await s.bulk_events.send(std::move(*event))) break;
  }
  // Returning here would win the select and end the session, so a finished bulk lane parks
  // instead.
  co_return co_await idle();
}

void on_control_datagram(SessionStreams& s, lanes::ControlDatagram item) {
  auto datagram = paths::open_controller_datagram(s.control_open, item.bytes);
  if (!datagram) return;
  alive(s);
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, proto::ControllerDatagram::Ping>) {
          if (s.dispatch.input_clock) (void)s.dispatch.input_clock->observe(d.t, s.dispatch.clock->now());
          if (s.pong) s.pong(d.t);
        } else if constexpr (std::is_same_v<D, proto::ControllerDatagram::Echo>) {
          (void)s.echoes.try_send(EchoSample{item.source, d.t});
        } else if constexpr (std::is_same_v<D, proto::ControllerDatagram::Ack>) {
          // The stream number comes from the peer and indexes an array of four, so 4 is the first
          // value refused.
          if (d.stream >= kVideoStreams) return;
          if (s.feedback) s.feedback->on_ack(d.stream, d.seq, d.arrived);
          if (const auto& frames = s.in_flight[d.stream]) frames->acknowledge(d.seq);
        } else if constexpr (std::is_same_v<D, proto::ControllerDatagram::Lost>) {
          // A false from on_lost means no recovery starts, so the frames in flight are kept.
          if (d.stream >= kVideoStreams || !s.feedback || !s.feedback->on_lost(d.stream, d.decoded)) return;
          const auto& frames = s.in_flight[d.stream];
          // With 8 to 14 in flight and 10 decoded, 11 to 14 go and the count is 4.
          const std::size_t abandoned = frames ? frames->abandon_frames_after(d.decoded) : 0;
          QLOG_DEBUG_F(kLog,
                       (base::log::Fields{base::log::field("stream", d.stream), base::log::field("decoded", d.decoded),
                                          base::log::field("abandoned", abandoned)}),
                       "the controller lost a frame, recovering");
        } else {
          static_assert(std::is_same_v<D, proto::ControllerDatagram::Report>);
          if (d.stream < kVideoStreams && s.feedback) s.feedback->on_report(d.stream, d.report.frames, d.report.stalled);
        }
      },
      datagram->value);
}

base::Awaitable<Outcome> control_datagram_branch(SessionStreams& s) {
  while (auto item = co_await s.control_datagrams.recv()) on_control_datagram(s, std::move(*item));
  co_return co_await idle();
}

void on_audio_datagram(SessionStreams& s, paths::AudioReceiveState& state, std::deque<Bytes>& packets, Bytes bytes) {
  // The subspan below needs at least a whole header.
  if (bytes.size() < paths::kDatagramHeader) return;
  auto payload = crypto::open(s.audio_open, std::span(bytes).subspan(paths::kDatagramHeader));
  if (!payload) return;
  alive(s);
  paths::parse_audio_datagram(state, ByteView(*payload), packets);
  for (auto& packet : packets) {
    if (packet.empty()) break;
    if (s.mic) deliver_mic_packet(*s.mic, std::move(packet));
  }
  // The deque is reused for the next datagram, so moved-from packets must not stay in it.
  packets.clear();
}

base::Awaitable<Outcome> audio_branch(SessionStreams& s) {
  // Lives across datagrams, so a packet repeated in a later one is recognised.
  paths::AudioReceiveState state;
  std::deque<Bytes> packets;
  while (auto item = co_await s.audio_datagrams.recv()) on_audio_datagram(s, state, packets, std::move(*item));
  co_return co_await idle();
}

}  // namespace

base::Awaitable<base::Result<void>> session_stream_loop(SessionStreams& s) {
  std::vector<base::Awaitable<Outcome>> branches;
  branches.push_back(control_branch(s));
  branches.push_back(s.bulk ? bulk_branch(s) : idle());
  branches.push_back(control_datagram_branch(s));
  branches.push_back(audio_branch(s));
  auto won = co_await base::select(std::move(branches));
  co_return std::move(won.value);
}

base::Awaitable<base::Result<void>> session_streams_task(SessionStreams s) {
  auto outcome = co_await session_stream_loop(s);
  // Released in this order: the direct-path task's inboxes, then the
  // desktop session's event channels (their close tells it the controller's
  // side is gone), the shared records, the datagram queues, the lanes.
  s.echoes = {};
  s.dispatch.offers = {};
  s.control_events = {};
  s.bulk_events = {};
  s.confirmed.reset();
  s.feedback.reset();
  s.mic.reset();
  for (auto& frames : s.in_flight) frames.reset();
  s.dispatch.last_heard.reset();
  s.dispatch.input_clock.reset();
  s.pong = nullptr;
  s.control_datagrams = {};
  s.audio_datagrams = {};
  s.control.reset();
  s.bulk.reset();
  co_return outcome;
}

}  // namespace quillet::link::host
