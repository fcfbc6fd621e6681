/*
 * Takes what the host sends over a session's lanes and datagrams and passes it on to the console,
 * the session's statistics and the replies to the host. recv_loop starts one reader per source,
 * and all of them call the same ReceiveHandlers object. A handler's error goes back through its
 * reader to select, and the first reader to finish gives the loop its result. A reader whose
 * source may end without ending the session therefore waits in idle() instead of returning. The
 * statistics and the acknowledgement table are shared beyond the loop and are changed under their
 * own mutexes, which are released before anything is handed to the console.
 */
#include "quillet/link/controller/recv_loop.hpp"

#include <cmath>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/controller/hello_rules.hpp"
#include "quillet/link/controller/idle.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/proto/media_header.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kLog{"quillet_link::controller::session"};
const base::log::Target kReceiverLog{"quillet_link::controller::receiver"};

using proto::HostMsg;
using proto::LaneKind;
using proto::Problem;

// Most frames one stream may have waiting for the page's acknowledgement, so that a page that
// stops answering can't make the list grow without end.
constexpr std::size_t kUnackedLimit = 128;

base::log::Fields sid_field(std::uint32_t sid) { return base::log::Fields{base::log::field("sid", sid)}; }

using ConsoleEvent = console::SessionEvent;

// An empty list of shown displays, from an older host, means the current one.
ConsoleEvent console_displays_event(HostMsg::Displays m) {
  // With display 2 current and nothing listed, the page is told that {2} is shown.
  if (m.shown.empty()) m.shown.push_back(m.current);
  return ConsoleEvent{ConsoleEvent::Displays{std::move(m.displays), m.current, std::move(m.shown)}};
}

}  // namespace

// The switch has no default: a known reason returns from its case, and any other value falls
// through to the log line, which keeps its number, and then counts as a plain end by the host.
Problem bye_problem(proto::ByeReason reason, std::uint32_t sid) {
  switch (reason) {
    case proto::ByeReason::Kicked: return Problem::of(Problem::Kind::Kicked);
    case proto::ByeReason::CodeChanged: return Problem::of(Problem::Kind::CodeChanged);
  }
  QLOG_INFO_F(kLog,
              (base::log::Fields{base::log::field("sid", sid),
                                 base::log::field("reason", static_cast<std::uint32_t>(reason))}),
              "the host ended the session for a reason this version doesn't know");
  return Problem::of(Problem::Kind::HostEnded);
}

// Video, cursor and audio packets all leave through here. A refused packet is taken as the console
// being gone and ends the session, whereas the results of send_event are ignored, so a refused
// event alone doesn't.
base::Result<void> ReceiveHandlers::media(Bytes packet) {
  if (!ctx_.console->send_media(std::move(packet))) return base::fail("the console was closed");
  return {};
}

// Serves both the Control and the Bulk lane. The host is marked as heard before the message is
// looked at, so one that is then skipped still counts as a sign of life. A message type without a
// branch below does nothing and succeeds.
base::Result<void> ReceiveHandlers::host_msg(HostMsg msg) {
  const SessionContext& ctx = ctx_;
  ctx.stats->heard(ctx.clock->now());
  return std::visit(
      [&](auto& m) -> base::Result<void> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, HostMsg::Hello>) {
          (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Hello{adjust_hello(std::move(m.hello))}});
        } else if constexpr (std::is_same_v<T, HostMsg::Displays>) {
          (void)ctx.console->send_event(console_displays_event(std::move(m)));
        } else if constexpr (std::is_same_v<T, HostMsg::Encoder>) {
          (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Encoder{std::move(m.info)}});
        } else if constexpr (std::is_same_v<T, HostMsg::Notice>) {
          if (!m.notice) {
            QLOG_DEBUG_F(kLog, sid_field(ctx.sid), "skipping a notice from a newer host");
          } else {
            (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Notice{std::move(*m.notice)}});
          }
        } else if constexpr (std::is_same_v<T, HostMsg::Cursor>) {
          return media(cursors_.on_cursor(m.visibility, m.reference));
        } else if constexpr (std::is_same_v<T, HostMsg::CursorImage>) {
          // Unlike a cursor message, an image doesn't always give a packet; without one there is
          // nothing to send and the message simply succeeds.
          if (auto packet = cursors_.on_image(m.reference, std::move(m.image))) return media(std::move(*packet));
        } else if constexpr (std::is_same_v<T, HostMsg::Clipboard>) {
          // The host's text replaced our files on its clipboard.
          if (ctx.files) ctx.files->set_ready();
          // Without the local clipboard the page shows the text itself;
          // with it, the text goes there only while sync is on.
          if (!parts_.clipboard) {
            (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Clipboard{std::move(m.text)}});
          } else if (parts_.clipboard_sync && parts_.clipboard_sync->load()) {
            // When there is a local clipboard but sync is off, the text is dropped: it reaches
            // neither the clipboard nor the page.
            parts_.clipboard->put_text(std::move(m.text));
          }
        } else if constexpr (std::is_same_v<T, HostMsg::Bye>) {
          // The goodbye travels as an error, which is what makes the reader return and the loop
          // end with this Problem.
          return std::unexpected(bye_problem(m.reason, ctx.sid).to_error());
        } else if constexpr (std::is_same_v<T, HostMsg::Direct>) {
          // The direct-path task may be busy; a later offer will come.
          (void)parts_.direct_offers.try_send(std::move(m.offer));
        } else if constexpr (std::is_same_v<T, HostMsg::Mic>) {
          (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Mic{m.state, std::move(m.detail)}});
        } else if constexpr (std::is_same_v<T, HostMsg::Privacy>) {
          (void)ctx.console->send_event(ConsoleEvent{ConsoleEvent::Privacy{m.state, std::move(m.detail)}});
        } else if constexpr (std::is_same_v<T, HostMsg::File>) {
          file_msg(std::move(m));
        }
        return {};
      },
      msg.value);
}

// Most of the work is done by handle_msg; only a message that yields an offer goes further. With
// sync on, the clipboard takes the files. Without a clipboard, the page is told and the host gets
// Ready at once. With a clipboard but sync off, the host just gets Ready.
void ReceiveHandlers::file_msg(HostMsg::File m) {
  // A message of a variant this version doesn't know carries nothing.
  if (!m.msg || !ctx_.files) return;
  auto offer = ctx_.files->handle_msg(std::move(*m.msg));
  if (!offer) return;
  const std::uint32_t clip = offer->clip;
  auto items = files::to_wire_entries(*offer);
  // Stored in all three cases and before the page hears of it, so a page that reacts to the event
  // at once finds this offer and not the one before it.
  if (parts_.remote_offer) {
    std::lock_guard lock(parts_.remote_offer->mutex);
    parts_.remote_offer->offer = *offer;
  }
  if (parts_.clipboard && parts_.clipboard_sync && parts_.clipboard_sync->load()) {
    // The clipboard tells the host once they are there.
    parts_.clipboard->put_files(*offer);
    return;
  }
  if (!parts_.clipboard) {
    (void)ctx_.console->send_event(ConsoleEvent{ConsoleEvent::ClipboardFiles{clip, std::move(items)}});
  }
  // Nothing here pastes them: the host isn't kept waiting.
  ctx_.files->queue_msg(proto::FileMsg{proto::FileMsg::Ready{clip}});
}

// The header and the stream number are checked before anything is counted, so a bad packet ends
// the session without touching the statistics or the acknowledgement table.
base::Result<void> ReceiveHandlers::video(std::uint8_t lane, FromHost::Video frame) {
  const Bytes& p = frame.frame;
  const auto header = proto::read_video_header(p);
  if (!header) return base::fail("bad video packet header");
  const auto seq = header->seq;
  const auto width = header->width;
  const auto height = header->height;
  const std::uint8_t stream = header->stream;
  // The tables below are indexed by lane, while the packet itself carries the header's stream
  // number to the page; if the two differed, frames would be booked under the wrong stream.
  if (stream != lane) return base::fail("a video packet of stream {} came on stream {}", stream, lane);
  {
    SessionStats& s = *ctx_.stats;
    std::lock_guard lock(s.mutex);
    s.last_heard = ctx_.clock->now();
    // A lane beyond the array gets no count of its own but still adds to the totals below.
    if (lane < s.stream_frames.size()) ++s.stream_frames[lane];
    s.bytes += p.size();
    ++s.frames;
    // The statistics hold one picture size, that of stream 0; without this test each further
    // stream would overwrite it with its own.
    if (lane == 0) {
      s.width = width;
      s.height = height;
    }
    s.direct = frame.direct;
  }
  // The same flag as in the statistics, readable without their lock. Relaxed order is enough
  // because no other data is published through it.
  ctx_.direct->store(frame.direct, std::memory_order_relaxed);
  // The frame is entered before it goes to the console, so an acknowledgement can't arrive ahead
  // of its entry. The table has four streams: lanes 0 to 3 are tracked, and a frame of a higher
  // lane would be passed on without an entry.
  if (lane < ctx_.acks->streams.size()) {
    std::lock_guard lock(ctx_.acks->mutex);
    StreamAcks& acks = ctx_.acks->streams[lane];
    // With 128 waiting, the oldest goes first, leaving 127, and the new frame makes it 128 again.
    if (acks.unacked.size() >= kUnackedLimit) acks.unacked.pop_front();
    acks.unacked.emplace_back(seq, frame.arrived);
    acks.last_seq = seq;
  }
  // `p` refers to the bytes moved away here, so it must not be read after this; the sequence
  // number and the size were copied out earlier.
  return media(std::move(frame.frame));
}

// An item is an error, a lane's end or something from the host. The first two are dealt with
// first, so the std::get below finds the one kind that is left.
base::Result<void> ReceiveHandlers::lane_item(LaneItem item) {
  const std::uint8_t lane = item.lane;
  if (auto* error = std::get_if<base::Error>(&item.value)) return std::unexpected(std::move(*error));
  if (std::holds_alternative<LaneEnded>(item.value)) {
    // video_lanes reads this count before each receive: with two lanes it goes from 2 to 1 to 0,
    // and then reading stops. The test keeps it from dropping below zero.
    if (parts_.receiver.running_lanes > 0) --parts_.receiver.running_lanes;
    return {};
  }
  auto& from_host = std::get<FromHost>(item.value).value;
  if (auto* frame = std::get_if<FromHost::Video>(&from_host)) return video(lane, std::move(*frame));
  // There is no picture to hand to the page here, so the page will never acknowledge it; it is
  // counted as skipped and the acknowledgement is sent from here.
  if (const auto* ack = std::get_if<FromHost::Ack>(&from_host)) {
    {
      std::lock_guard lock(ctx_.stats->mutex);
      ctx_.stats->last_heard = ctx_.clock->now();
      ++ctx_.stats->skipped;
    }
    ctx_.ack_slots->send_frame_ack(lane, ack->seq, ack->arrived);
  } else if (const auto* lost = std::get_if<FromHost::Lost>(&from_host)) {
    paths::send_controller_datagram(*ctx_.session, *ctx_.sealer,
                                    proto::ControllerDatagram{proto::ControllerDatagram::Lost{lost->decoded, lane}});
  } else if (const auto* keyframe = std::get_if<FromHost::RequestKeyframe>(&from_host)) {
    // Unlike the loss report above, which is a datagram with no result to check, this goes through
    // the command queue, and a refusal by the queue ends the session.
    auto pushed = ctx_.commands->push(proto::ControllerMsg{proto::ControllerMsg::RequestKeyframe{keyframe->after, lane}});
    if (!pushed) return std::unexpected(pushed.error().to_error());
  }
  return {};
}

// `t` is compared with this process's own microsecond clock: with now at 50000 and t at 38000 the
// sample is 12 ms. A t that isn't earlier than now gives 0, since the unsigned subtraction would
// otherwise wrap to a huge time.
void ReceiveHandlers::pong(std::uint64_t t) {
  const std::uint64_t now = base::process_micros(*ctx_.clock);
  const float sample = now > t ? static_cast<float>(now - t) / 1000.0f : 0.0f;
  float rtt = 0;
  {
    SessionStats& s = *ctx_.stats;
    std::lock_guard lock(s.mutex);
    s.last_heard = ctx_.clock->now();
    // Must run before the new sample is stored below, as it needs the previous one. Samples of 20,
    // 30 and 26 ms give no jitter, then 10, then 0.75 * 10 + 0.25 * 4 = 8.5.
    if (s.rtt_sample_ms) {
      const float d = std::fabs(sample - *s.rtt_sample_ms);
      s.jitter_ms = s.jitter_ms ? 0.75f * *s.jitter_ms + 0.25f * d : d;
    }
    s.rtt_sample_ms = sample;
    // The first sample is taken as it is, later ones are blended in: 20, 30 and 26 ms give 20,
    // then 0.7 * 20 + 0.3 * 30 = 23, then 23.9.
    s.rtt_ms = s.rtt_ms ? 0.7f * *s.rtt_ms + 0.3f * sample : sample;
    rtt = *s.rtt_ms;
  }
  // Sent from a copy, after the statistics lock has been released.
  if (parts_.receiver.rtt) parts_.receiver.rtt->send(static_cast<double>(rtt));
}

// Returns nothing, so no control datagram can end the session: one that doesn't open is dropped
// without a word, and kinds other than Pong and Probe are ignored.
void ReceiveHandlers::control_datagram(lanes::ControlDatagram datagram) {
  auto& r = parts_.receiver;
  auto opened = paths::open_host_datagram(r.control_datagrams.open, datagram.bytes);
  if (!opened) return;
  if (const auto* pong = std::get_if<proto::HostDatagram::Pong>(&opened->value)) {
    this->pong(pong->t);
  } else if (const auto* probe = std::get_if<proto::HostDatagram::Probe>(&opened->value)) {
    // A probe measures a path, not the host's liveness: last-heard stays.
    paths::send_echo(*r.sealing.session, *r.sealing.sealer, datagram.source, probe->t);
  }
}

base::Result<void> ReceiveHandlers::audio_datagram(Bytes datagram) {
  auto& r = parts_.receiver;
  // A datagram no longer than its header has nothing to open, and a shorter one would make the
  // subspan below invalid.
  if (datagram.size() <= paths::kDatagramHeader) return {};
  auto opened = crypto::open(r.audio.open, std::span(datagram).subspan(paths::kDatagramHeader));
  // One unreadable datagram costs a little sound, not the session; the only error this method
  // returns comes from handing a packet to the console.
  if (!opened) {
    QLOG_DEBUG(kReceiverLog, "dropped an audio datagram: {}", opened.error());
    return {};
  }
  // The packets are placed in the receiver's `recovered_audio` queue; the returned number serves
  // only the log line.
  const std::size_t recovered = paths::parse_audio_datagram(r.audio_state, *opened, r.recovered_audio);
  if (recovered > 0) {
    QLOG_DEBUG_F(kReceiverLog, (base::log::Fields{base::log::field("recovered", recovered)}),
                 "recovered audio packets that didn't arrive on their own");
  }
  // Empties the queue so that nothing is left for the next datagram. If the console refuses a
  // packet, the method returns at once and the rest stay queued.
  while (!r.recovered_audio.empty()) {
    Bytes packet = std::move(r.recovered_audio.front());
    r.recovered_audio.pop_front();
    {
      std::lock_guard lock(ctx_.stats->mutex);
      ctx_.stats->last_heard = ctx_.clock->now();
      // Counts the packets handed on, so recovered ones are included and the datagram's header is
      // not.
      ctx_.stats->bytes += packet.size();
    }
    QUILLET_TRY(media(std::move(packet)));
  }
  return {};
}

namespace {

// The Control lane: its end ends the session.
base::Awaitable<base::Result<void>> control_lane(MergedLane& lane, ReceiveHandlers& handle) {
  for (;;) {
    auto got = co_await recv_host_msg(lane, LaneKind::control());
    if (!got) co_return std::unexpected(std::move(got).error());
    // A result without a message means the lane closed in good order. Even that must become an
    // error here, because the session can't go on without this lane.
    if (!*got) co_return base::fail("control stream ended");
    if (auto handled = handle.host_msg(std::move(**got)); !handled) co_return handled;
  }
}

// The Bulk lane: its end only closes it.
base::Awaitable<base::Result<void>> bulk_lane(MergedLane& lane, ReceiveHandlers& handle) {
  for (;;) {
    auto got = co_await recv_host_msg(lane, LaneKind::bulk());
    if (!got) co_return std::unexpected(std::move(got).error());
    if (!*got) break;
    if (auto handled = handle.host_msg(std::move(**got)); !handled) co_return handled;
  }
  // Returning here would win the select in recv_loop and end the session, so the reader stays
  // waiting after its lane has closed.
  auto idled = co_await idle();
  co_return idled;
}

// The handler has no error to give, so this reader just runs until its queue closes and then
// idles.
base::Awaitable<base::Result<void>> control_datagrams(base::Receiver<lanes::ControlDatagram>& source,
                                                      ReceiveHandlers& handle) {
  while (auto d = co_await source.recv()) handle.control_datagram(std::move(*d));
  auto idled = co_await idle();
  co_return idled;
}

base::Awaitable<base::Result<void>> audio_datagrams(base::Receiver<Bytes>& source, ReceiveHandlers& handle) {
  while (auto d = co_await source.recv()) {
    // An error, which here means the console refused a packet, skips the idle wait and ends the
    // loop.
    if (auto handled = handle.audio_datagram(std::move(*d)); !handled) co_return handled;
  }
  auto idled = co_await idle();
  co_return idled;
}

// The video lanes' items, until the last lane has ended or the channel closes.
base::Awaitable<base::Result<void>> video_lanes(SessionReceiver& r, ReceiveHandlers& handle) {
  // Tested before each read, so a session with no running lanes goes straight to the idle wait.
  while (r.running_lanes > 0) {
    auto item = co_await r.items.recv();
    if (!item) break;
    if (auto handled = handle.lane_item(std::move(*item)); !handled) co_return handled;
  }
  auto idled = co_await idle();
  co_return idled;
}

}  // namespace

// The readers keep references to `handle`, `parts` and `ctx`. The first lives in this coroutine's
// frame; the caller must keep the other two alive until the loop has returned.
base::Awaitable<base::Result<void>> recv_loop(ReceiveParts& parts, const SessionContext& ctx) {
  auto& r = parts.receiver;
  ReceiveHandlers handle(parts, ctx);
  std::vector<base::Awaitable<base::Result<void>>> sources;
  // The control and bulk lanes are dereferenced right away, so both must be in place before the
  // loop starts.
  sources.push_back(control_lane(*r.control, handle));
  sources.push_back(control_datagrams(r.control_datagrams.queue, handle));
  sources.push_back(bulk_lane(*r.bulk, handle));
  sources.push_back(audio_datagrams(r.audio.queue, handle));
  sources.push_back(video_lanes(r, handle));
  // The first reader to finish decides the result. As the others idle when their source runs out,
  // that is the one that met an error.
  auto ended = co_await base::select(std::move(sources));
  co_return std::move(ended.value);
}

}  // namespace quillet::link::controller
