// quillet-console's page server: the embedded pages over HTTP on a loopback
// port, GET and HEAD of exact paths ("/" is "/index.html"), the release
// policy on HTML, 404 for an unknown path, 405 for any other method. Headers
// are bounded at 8 KiB and each request in time. Nothing else is served: no
// named command, so the console's address never goes over HTTP.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::tools::console {

inline constexpr std::size_t kPageHeaderLimit = 8192;
inline constexpr base::Duration kPageRequestLimit = std::chrono::seconds(10);

using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request head (the part of the server without a socket).
[[nodiscard]] PageResponse answer_page_request(
    const boost::beast::http::request<boost::beast::http::empty_body>& req);

// Serves until the acceptor is closed.
base::Awaitable<void> serve_pages(boost::asio::ip::tcp::acceptor& acceptor, base::Clock& clock);

}  // namespace quillet::tools::console
