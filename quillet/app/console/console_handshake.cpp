/*
 * Turns raw bytes into a request head, tells whether that head is a complete WebSocket upgrade,
 * and decides whether its path and origin admit it. The steps build on one another:
 * parse_upgrade_request, then is_whole_upgrade, then check_console_request, which looks at neither
 * the method nor the upgrade headers. They share no state; the token and the page sources come in
 * with the call.
 */
#include "quillet/app/console/console_handshake.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quillet::app::console {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kKeyBytes = 16;

bool origin_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

std::optional<std::string> first_origin(const UpgradeRequest& req) {
  const auto it = req.find(http::field::origin);
  if (it == req.end()) return std::nullopt;
  const std::string_view value(it->value().data(), it->value().size());
  // The cast matters where char is signed: 0xE9 becomes 233 and fails the range, instead of a
  // negative number.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return origin_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(value);
}

// The key decodes to 16 bytes.
bool key_is_whole(std::string_view key) {
  if (key.size() != 24) return false;
  // 24 Base64 characters decode to at most 24 / 4 * 3 = 18 bytes, so the decoder stays inside this
  // array; two '=' bring that down to 16.
  std::array<char, 18> out{};
  const auto decoded = boost::beast::detail::base64::decode(out.data(), key.data(), key.size());
  return decoded.first == kKeyBytes && key.ends_with("==");
}

}  // namespace

bool is_whole_upgrade(const UpgradeRequest& req) {
  if (req.method() != http::verb::get || req.version() < 11) return false;
  if (!boost::beast::websocket::is_upgrade(req)) return false;
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || !key_is_whole(std::string_view(key->value().data(), key->value().size()))) return false;
  const auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

Admission check_console_request(const UpgradeRequest& req, std::string_view token,
                                const std::vector<std::string>& page_sources) {
  std::string_view path(req.target().data(), req.target().size());
  // Without a '?', find gives npos and the whole target is kept.
  path = path.substr(0, path.find('?'));
  // Every byte of a token-sized path is compared, whatever the others hold.
  bool path_ok = path.size() == 1 + kTokenLength && token.size() == kTokenLength && path[0] == '/';
  // CRYPTO_memcmp reads 32 bytes from both sides, so both lengths must be known first.
  if (path.size() == 1 + kTokenLength && token.size() == kTokenLength) {
    path_ok = CRYPTO_memcmp(path.data() + 1, token.data(), kTokenLength) == 0 && path_ok;
  }
  Admission a;
  // Filled in before the decision, so a refusal carries it too.
  a.origin = first_origin(req);
  const bool origin_ok = a.origin && *a.origin != "null" &&
                         std::find(page_sources.begin(), page_sources.end(), *a.origin) != page_sources.end();
  a.admitted = path_ok && origin_ok;
  return a;
}

std::optional<UpgradeRequest> parse_upgrade_request(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  parser.body_limit(0);
  parser.eager(false);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  (void)used;
  if (ec || !parser.is_header_done()) return std::nullopt;
  return parser.release();
}

}  // namespace quillet::app::console
