#include "quillet/app/console/console_bridge.hpp"

#include <atomic>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/console/binary_frames.hpp"
#include "quillet/link/console/requests.hpp"
#include "quillet/link/controller/dispatch.hpp"
#include "quillet/link/controller/frame_acks.hpp"
#include "quillet/proto/media_header.hpp"

namespace quillet::app::console {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using link::console::OutgoingFrame;
using link::console::QueuedFrame;

const base::log::Target kBridgeLog{"quillet_link::console"};
const base::log::Target kMicLog{"quillet_link::controller"};

// When the page was last heard from: every message, ping and pong.
struct Activity {
  explicit Activity(base::Clock& c) : clock(c), last(c.now().time_since_epoch().count()) {}
  void heard() { last.store(clock.now().time_since_epoch().count()); }
  [[nodiscard]] base::TimePoint at() const { return base::TimePoint(base::Duration(last.load())); }
  base::Clock& clock;
  std::atomic<base::Duration::rep> last;
};

// The branch that ends first closes the socket, so that the others' waits on
// it end too.
void close_socket(ConsoleSocket& ws) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws).close(ec);
}

bool valid_mic_packet(ByteView p) {
  if (p.size() < 4 || p.size() > kMicPacketLimit) return false;
  const auto header = proto::read_audio_header(p);
  return header.has_value();
}

void handle_mic(link::controller::ConsoleState& state, std::uint32_t sid, ByteView packet) {
  const auto entry = state.controller_handle->shared()->find_session(sid);
  if (!entry || !entry->mic_enabled->load()) return;
  if (!valid_mic_packet(packet)) {
    QLOG_DEBUG_F(kMicLog, (base::log::Fields{base::log::field("sid", sid), base::log::field("len", packet.size())}),
                 "ignoring a malformed microphone packet");
    return;
  }
  auto tx = entry->mic_tx;
  if (tx.try_send(Bytes(packet.begin(), packet.end())) == base::TrySend::full) {
    QLOG_DEBUG_F(kMicLog, (base::log::Fields{base::log::field("sid", sid)}),
                 "the microphone queue is full, dropping a packet");
  }
}

base::Awaitable<base::Result<void>> read_messages(std::shared_ptr<ConsoleSocket> ws,
                                                  std::shared_ptr<link::controller::ConsoleState> state,
                                                  std::shared_ptr<Activity> activity) {
  for (;;) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != websocket::error::closed) QLOG_DEBUG(kBridgeLog, "receiving from the console failed: {}", ec.message());
      close_socket(*ws);
      co_return base::Result<void>{};
    }
    activity->heard();
    const auto data = buffer.cdata();
    const ByteView bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    if (ws->got_text()) {
      link::controller::dispatch_console_text(
          *state, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
      handle_page_frame(*state, bytes);
    }
  }
}

base::Awaitable<base::Result<void>> watch_idle(std::shared_ptr<ConsoleSocket> ws, std::shared_ptr<Activity> activity) {
  for (;;) {
    const base::TimePoint deadline = activity->at() + kConsoleIdle;
    if (activity->clock.now() >= deadline) {
      close_socket(*ws);
      co_return base::fail("{}", kStoppedResponding);
    }
    co_await activity->clock.sleep_until(deadline);
  }
}

using WriterStep = std::optional<QueuedFrame>;  // none: a tick

base::Awaitable<std::optional<WriterStep>> next_tick(base::Clock& clock, base::TimePoint at) {
  co_await clock.sleep_until(at);
  co_return WriterStep{};
}

// Replies, events and server states go ahead of the media frames already
// queued: a page's call must not wait behind a keyframe or a second of video
// on a slow link. Texts keep their order among themselves, binary frames
// theirs, and nothing a page matches by order crosses: file data is matched
// by its request number, media by its channel.
bool goes_first(const QueuedFrame& entry) { return entry.frame.kind == OutgoingFrame::Kind::Text; }

base::Awaitable<std::optional<WriterStep>> next_entry(base::Receiver<QueuedFrame>& queue) {
  auto entry = co_await queue.recv_preferring(goes_first);
  if (!entry) co_return std::nullopt;  // every copy of the sink is gone
  co_return WriterStep{std::move(*entry)};
}

base::Awaitable<boost::system::error_code> write_frame(ConsoleSocket& ws, const OutgoingFrame& frame) {
  boost::system::error_code ec;
  switch (frame.kind) {
    case OutgoingFrame::Kind::Text:
      ws.text(true);
      co_await ws.async_write(asio::buffer(frame.text), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case OutgoingFrame::Kind::Binary:
      ws.binary(true);
      co_await ws.async_write(asio::buffer(frame.binary), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case OutgoingFrame::Kind::Ping:
      co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      break;
  }
  co_return ec;
}

// Writer: the queue's frames, texts first, and a ping every 15 s, the first
// at once.
base::Awaitable<base::Result<void>> writer(std::shared_ptr<ConsoleSocket> ws, base::Receiver<QueuedFrame> queue,
                                           base::Clock& clock) {
  base::TimePoint next_ping = clock.now();
  for (;;) {
    std::optional<WriterStep> step;
    // A frame already waiting goes out without arming the ping's timer: a
    // busy stream keeps the writer on the socket alone.
    if (clock.now() < next_ping) {
      if (auto ready = queue.try_recv_preferring(goes_first)) step = WriterStep{std::move(*ready)};
    }
    if (!step) {
      std::vector<base::Awaitable<std::optional<WriterStep>>> waits;
      waits.push_back(next_tick(clock, next_ping));
      waits.push_back(next_entry(queue));
      auto selected = co_await base::select(std::move(waits));
      if (!selected.value) {
        close_socket(*ws);
        co_return base::Result<void>{};
      }
      step = std::move(*selected.value);
    }
    boost::system::error_code ec;
    if (!*step) {
      next_ping = clock.now() + kConsolePing;
      const OutgoingFrame ping = OutgoingFrame::ping();
      ec = co_await write_frame(*ws, ping);
    } else {
      QueuedFrame entry = std::move(**step);
      ec = co_await write_frame(*ws, entry.frame);
      entry.reservation.release();
    }
    if (ec) {
      QLOG_DEBUG(kBridgeLog, "sending to the console failed: {}", ec.message());
      close_socket(*ws);
      co_return base::Result<void>{};
    }
  }
}

base::Awaitable<base::Result<void>> overflow_watch(std::shared_ptr<ConsoleSocket> ws,
                                                   std::shared_ptr<base::Notifier> overflow) {
  co_await base::wait_for(*overflow);
  close_socket(*ws);
  co_return base::fail("{}", kNotReceiving);
}

}  // namespace

void handle_page_frame(link::controller::ConsoleState& state, ByteView frame) {
  const auto page = link::console::read_page_frame(frame);
  if (!page) return;
  if (const auto* ack = std::get_if<link::console::AckFrame>(&*page)) {
    (void)link::controller::on_ack(*state.controller_handle->shared(), ack->sid, ack->stream, ack->seq);
  } else if (const auto* mic = std::get_if<link::console::MicFrame>(&*page)) {
    handle_mic(state, mic->sid, mic->packet);
  } else if (state.requests) {
    const auto& answer = std::get<proto::FileFrame>(*page);
    state.requests->complete(answer.req, answer.answer);
  }
}

base::Awaitable<base::Result<void>> run_console_bridge(BridgeParts parts) {
  auto activity = std::make_shared<Activity>(*parts.clock);
  parts.socket->control_callback([activity](websocket::frame_type, boost::beast::string_view) { activity->heard(); });
  // All side by side: the branch that closes the socket is the outcome,
  // decided in the step that closes it, before the waits that close cuts
  // short (a write to a page that stopped reading) end as if the page went.
  std::vector<base::Awaitable<base::Result<void>>> branches;
  branches.push_back(read_messages(parts.socket, parts.state, activity));
  branches.push_back(watch_idle(parts.socket, activity));  // 45 s of silence
  branches.push_back(writer(parts.socket, std::move(parts.queue), *parts.clock));
  branches.push_back(overflow_watch(parts.socket, parts.overflow));
  auto ended = co_await base::select(std::move(branches));
  parts.socket->control_callback();
  co_return std::move(ended.value);
}

}  // namespace quillet::app::console
