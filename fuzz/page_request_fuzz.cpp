// Any bytes as one request to quillet-console's page server, through the
// bounded parse and the answer: only paths of the page table are served.
#include <boost/asio/buffer.hpp>

#include "fuzz/fuzz.hpp"
#include "quillet/app/shell/assets/app_context.hpp"
#include "tools/console/page_server.hpp"

using namespace quillet;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(tools::console::kPageHeaderLimit);
  parser.body_limit(0);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const auto res = tools::console::answer_page_request(req);
  if (res.result() != http::status::ok) return 0;
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  if (!shell::page_asset(target)) fuzz::fail("served a path outside the table");
  if (req.method() != http::verb::get && req.method() != http::verb::head) fuzz::fail("served another method");
  return 0;
}
