/*
 * Answers page requests, one per connection. serve_pages accepts and starts a detached serve_one
 * for each socket, which runs one_exchange under a time limit and then closes the socket. The
 * answer itself comes from answer_page_request, which touches no socket and looks the path up
 * among the embedded assets.
 */
#include "tools/console/page_server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"

namespace quillet::tools::console {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The reason phrase is the body: a 404 carries "Not Found" and a newline, for which
// prepare_payload sets a Content-Length of 10.
PageResponse status_only(http::status status, unsigned version) {
  PageResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  return res;
}

base::Awaitable<base::Result<void>> one_exchange(asio::ip::tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kPageHeaderLimit);
  // A request that announces a body fails the read. Like any failed read, it ends the exchange
  // without a response.
  parser.body_limit(0);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("{}", ec.message());
  auto res = answer_page_request(parser.get());
  // The socket is closed after this one response, so the client must be told not to reuse it.
  res.keep_alive(false);
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail("{}", ec.message());
  co_return base::Result<void>{};
}

base::Awaitable<void> serve_one(asio::ip::tcp::socket socket, base::Clock& clock) {
  // The exchange only borrows the socket, which lives in this frame.
  auto exchange = one_exchange(socket);
  (void)co_await base::with_timeout(clock, kPageRequestLimit, std::move(exchange));
  boost::system::error_code ec;
  // Errors are ignored here and in close, since the peer may already have gone.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

PageResponse answer_page_request(const http::request<http::empty_body>& req) {
  const unsigned version = req.version();
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = status_only(http::status::method_not_allowed, version);
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  const std::string_view target(req.target().data(), req.target().size());
  // The query is cut off before the lookup: "/index.html?x=1" asks for "/index.html". Without a
  // question mark find gives npos, and substr keeps the whole target.
  auto asset = shell::page_asset(target.substr(0, target.find('?')));
  if (!asset) {
    return status_only(asset.error().has<shell::AssetNotFound>() ? http::status::not_found
                                                                 : http::status::internal_server_error,
                       version);
  }
  PageResponse res{http::status::ok, version};
  res.set(http::field::content_type, std::string(asset->media_type));
  if (asset->csp) res.set("Content-Security-Policy", *asset->csp);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(asset->bytes);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the headers keep the length
  return res;
}

base::Awaitable<void> serve_pages(asio::ip::tcp::acceptor& acceptor, base::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor is the way to end this loop; after an accept error with it still
      // open, the loop tries again.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // Detached, so that a slow client doesn't hold up the next accept. The tasks can outlast this
    // loop, so the clock must outlive them too.
    base::spawn_detached(ex, serve_one(std::move(socket), clock), "page request");
  }
}

}  // namespace quillet::tools::console
