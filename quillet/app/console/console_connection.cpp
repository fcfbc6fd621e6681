/*
 * Takes an accepted TCP socket through a timed WebSocket handshake, then runs a console bridge on
 * it until the bridge ends or console mode does. The handler checks admission first, then the
 * identity, and only then builds the two branches it races: one watches the mode, the other owns
 * the sink, requests and controller state. Both branches share the socket through a shared
 * pointer, and their result type tells the handler why the connection ended. Every exit from the
 * handler closes the socket.
 */
#include "quillet/app/console/console_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "quillet/app/console/console_handshake.hpp"
#include "quillet/app/console/console_listener.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/console/requests.hpp"

namespace quillet::app::console {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using link::console::ConsoleSink;

const base::log::Target kConnectionLog{"quillet_app::console"};

// The controller side's reports, into the connection's sink.
class SinkObserver final : public link::console::ConsoleObserver {
 public:
  explicit SinkObserver(ConsoleSink sink) : sink_(std::move(sink)) {}
  void server_state(const link::relay::ServerStatus& status) override { sink_.set_server_state(status); }
  void host_online(std::uint32_t code) override { (void)sink_.host_online(code); }

 private:
  ConsoleSink sink_;
};

// Closes the TCP layer directly, with no WebSocket close frame, so it also works before the
// handshake has finished. The error code is discarded, which lets a second call on an already
// closed socket pass without throwing.
void drop(ConsoleSocket& ws) {
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws).close(ec);
}

// Holds the socket pointer and the token string in its own frame, because the inner coroutine
// takes them by reference and as a view across its suspensions.
base::Awaitable<base::Result<bool>> bounded_handshake(std::shared_ptr<ConsoleSocket> ws, std::string token,
                                                      std::vector<std::string> sources) {
  co_return co_await accept_console_handshake(*ws, token, std::move(sources));
}

// The bridge with everything it owns; ends with the bridge's outcome.
base::Awaitable<std::optional<base::Result<void>>> bridge(std::shared_ptr<ConsoleSocket> ws, ConsoleApp app,
                                                          Identity identity, nlohmann::json app_info) {
  auto shell = app.shell;
  // The callback captures its own copy of the shell, so it doesn't depend on this frame's locals.
  // The connecting state is sent before the controller starts, ahead of anything the controller
  // reports.
  auto parts = link::console::make_console_sink(
      app.runtime, [shell](const ServerState& state) { shell->mirror_server_state(state); });
  (void)parts.sink.send(link::console::ConsoleMessage{
      link::console::ConsoleMessage::Server{ServerState{ServerState::Kind::connecting, std::nullopt}}});
  auto requests = std::make_shared<link::console::ConsoleRequests>(app.runtime, parts.sink, *app.clock);
  link::controller::ConsoleStart start{
      .app_info = std::move(app_info),
      .config = app.controller,
      .observer = std::make_shared<SinkObserver>(parts.sink),
      .identity = std::move(identity),
      .requests = requests,
      .sink = std::make_shared<ConsoleSink>(parts.sink),
      .clipboard_hook = app.clipboard_hook,
      .start_session = app.start_session,
  };
  const link::relay::ConnectContext context{.clock = *app.clock, .random = *app.random};
  std::shared_ptr<link::controller::ConsoleState> state =
      link::controller::start_console(app.runtime, std::move(start), context);
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  BridgeParts bridge_parts{ws, std::move(parts.queue), std::move(parts.overflow), std::move(state), app.clock};
  auto ended = co_await run_console_bridge(std::move(bridge_parts));
  // The host's reads of the page's files end now, not by their deadline.
  requests->close();
  co_return std::optional<base::Result<void>>(std::move(ended));
}

// Returns nullopt, while the bridge branch returns a filled optional, so the caller can tell the
// two endings apart. The mode is tested before the first wait, so a mode that has already changed
// ends the branch at once.
base::Awaitable<std::optional<base::Result<void>>> mode_watch(std::shared_ptr<ConsoleSocket> ws,
                                                              std::unique_ptr<ModeWatch> watch) {
  // The awaited value goes to a variable first: g++ 12 miscompiles a
  // co_await negated inside a loop's condition (the frame is resumed at an
  // invalid point).
  while (watch->console_mode()) {
    const bool status_alive = co_await watch->changed();
    if (!status_alive) break;
  }
  drop(*ws);
  co_return std::nullopt;
}

}  // namespace

base::Awaitable<bool> accept_console_handshake(ConsoleSocket& ws, std::string_view token,
                                               std::vector<std::string> page_sources) {
  auto& socket = ws.next_layer();
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  // With a limit of zero, a request whose Content-Length is 1 or more fails the read.
  parser.body_limit(0);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  UpgradeRequest req = parser.release();
  // A malformed upgrade gets no reply; only a well-formed request that fails admission is sent the
  // forbidden response below.
  if (!is_whole_upgrade(req)) co_return false;
  const Admission admission = check_console_request(req, token, page_sources);
  if (!admission.admitted) {
    QLOG_WARN_F(kConnectionLog,
                (base::log::Fields{base::log::field("origin", admission.origin.value_or("(none)"))}),
                "rejected a console connection");
    // The write's error is ignored because the result is false either way.
    co_await asio::async_write(socket, asio::buffer(kForbidden.data(), kForbidden.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  // Turns off the stream's own handshake and idle timeouts and its keep-alive pings; the
  // handshake's bound comes from the caller's timeout.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // A message over 4 * 1024 * 1024 = 4194304 bytes makes the read fail.
  ws.read_message_max(kPageMessageLimit);
  ws.write_buffer_bytes(kWriteBuffer);
  // Each message written whole leaves as one frame instead of being split at the write buffer's
  // size.
  ws.auto_fragment(false);
  // The request is passed in because its bytes have already been read off the socket; a plain
  // accept would wait for another one.
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

base::Awaitable<void> handle_console_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                                ConsoleApp app) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);  // a failure changes nothing else
  auto ws = std::make_shared<ConsoleSocket>(std::move(socket));
  auto handshake = bounded_handshake(ws, token->hex, app.shell->page_sources());
  auto admitted = co_await base::with_timeout(*app.clock, kHandshakeLimit, std::move(handshake));
  // The outer test covers a handshake that gave no result in time, the inner one a handshake that
  // finished but was refused.
  if (!admitted || !*admitted) {
    drop(*ws);
    co_return;
  }
  auto identity = app.shell->console_identity();
  if (!identity) {
    drop(*ws);
    co_return;
  }
  auto watch = app.shell->watch_mode();
  auto app_info = make_app_info(app.app_info);
  QLOG_INFO(kConnectionLog, "console connected");
  std::vector<base::Awaitable<std::optional<base::Result<void>>>> branches;
  branches.push_back(mode_watch(ws, std::move(watch)));
  branches.push_back(bridge(ws, app, std::move(*identity), std::move(app_info)));
  auto ended = co_await base::select(std::move(branches));
  drop(*ws);
  // An empty value comes from the mode branch. Otherwise the inner result is the bridge's, and its
  // error, if it has one, goes into the log line.
  if (!ended.value) co_return;  // left console mode: closed without a word
  if (*ended.value) {
    QLOG_INFO(kConnectionLog, "console disconnected");
  } else {
    QLOG_INFO(kConnectionLog, "console disconnected: {:#}", ended.value->error());
  }
}

}  // namespace quillet::app::console
