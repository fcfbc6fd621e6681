// For tests: a page's side of the console socket with Beast, and raw
// requests that read whatever the server answers until it closes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"

namespace quillet::app::console::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// "ws://127.0.0.1:<port>/<token>" taken apart.
struct ConsoleUrl {
  tcp::endpoint endpoint;
  std::string path;
  static ConsoleUrl parse(std::string_view url) {
    url.remove_prefix(std::string_view("ws://").size());
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    const auto port = static_cast<unsigned short>(std::stoi(std::string(url.substr(colon + 1, slash - colon - 1))));
    return {tcp::endpoint(asio::ip::make_address(std::string(url.substr(0, colon))), port),
            std::string(url.substr(slash))};
  }
};

// Sends `request` and gives every byte the server sent before it closed.
inline base::Awaitable<std::string> raw_exchange(tcp::endpoint at, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "(no connection)";
  // A write error isn't looked at: the server may have answered and closed before taking the whole
  // request, and the reads below still collect that answer.
  co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::string got;
  for (;;) {
    char buf[512];
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is checked, so bytes that arrive with the final result aren't
    // lost. End of stream and a reset both end the exchange.
    got.append(buf, n);
    if (ec) co_return got;
  }
}

class TestPage {
 public:
  // Opens the socket from a page at `origin` (none: no Origin header).
  // A small `receive_buffer` makes a page that stops reading stall the
  // server's writes soon.
  static base::Awaitable<base::Result<std::unique_ptr<TestPage>>> open(const ConsoleUrl& url,
                                                                       std::optional<std::string> origin,
                                                                       int receive_buffer = 0) {
    auto page = std::make_unique<TestPage>(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The receive buffer has to be set before connecting, because TCP settles its window scaling
    // while the connection is made. That is why the socket is opened explicitly here; otherwise
    // async_connect opens it.
    if (receive_buffer > 0) {
      page->ws.next_layer().open(tcp::v4());
      page->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    co_await page->ws.next_layer().async_connect(url.endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("connect: {}", ec.message());
    // Beast calls the decorator while it builds the handshake request, so it must be set before
    // async_handshake. The lambda holds its own copy of the origin.
    page->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(boost::beast::http::field::origin, *origin);
    }));
    // Beast fails a read whose message is larger than this; its default of 16 MiB is raised to 64.
    page->ws.read_message_max(64 * 1024 * 1024);
    co_await page->ws.async_handshake("127.0.0.1", url.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("handshake: {}", ec.message());
    co_return page;
  }
  explicit TestPage(asio::any_io_executor ex) : ws(ex) {}

  // The next message (pings answered meanwhile); an error once closed.
  base::Awaitable<base::Result<std::string>> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::fail("{}", ec.message());
    // Describes the message just read, so it is taken before another read can change it. A failed
    // read leaves the old value.
    last_was_text = ws.got_text();
    co_return boost::beast::buffers_to_string(buffer.data());
  }
  base::Awaitable<bool> send_text(std::string text) {
    boost::system::error_code ec;
    // The stream keeps this mode for later messages, so both send methods set their own.
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  base::Awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) {
    boost::system::error_code ec;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  // Beast discards messages still arriving until the server's close frame. The error is dropped,
  // so a connection that is already gone is fine here.
  base::Awaitable<void> close() {
    boost::system::error_code ec;
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  websocket::stream<tcp::socket> ws;
  bool last_was_text = false;
};

}  // namespace quillet::app::console::testing
