// The console socket's request check. Only a whole WebSocket upgrade is
// looked at (anything else is closed without an answer); it is admitted
// only when its path is "/" and the token (compared in constant time, any
// query ignored) and its first Origin header equals one of the shell's page
// sources byte for byte. Everything is checked before deciding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

namespace quillet::app::console {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

inline constexpr std::size_t kHandshakeHeaderLimit = 8192;
// Exactly this, with no header lines, answers a refused request.
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

// A GET of HTTP/1.1 or later with the Upgrade and Connection tokens, a key of
// 16 bytes and version 13.
[[nodiscard]] bool is_whole_upgrade(const UpgradeRequest& req);

struct Admission {
  bool admitted = false;
  // The first Origin header, absent when missing or holding a byte outside
  // tab and 0x20 to 0x7E: for the refusal's log line.
  std::optional<std::string> origin;
};
[[nodiscard]] Admission check_console_request(const UpgradeRequest& req, std::string_view token,
                                              const std::vector<std::string>& page_sources);

// One request from raw bytes, as the socket's reader parses it (header bound,
// no body); none when the bytes aren't one whole request head.
[[nodiscard]] std::optional<UpgradeRequest> parse_upgrade_request(std::string_view bytes);

}  // namespace quillet::app::console
