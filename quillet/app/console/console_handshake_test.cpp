/*
 * Builds request texts by hand and runs them through the same parse, upgrade check and admission
 * that the header declares. The first test varies the path and the Origin of an otherwise complete
 * upgrade; the second breaks one part of the upgrade at a time and expects a refusal before
 * admission is reached.
 */
#include "quillet/app/console/console_handshake.hpp"

#include <gtest/gtest.h>

namespace quillet::app::console {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// With "null" listed as a source, the null-origin case can be refused only by the explicit
// comparison in check_console_request.
const std::vector<std::string> kSources{"http://127.0.0.1:8123", "null"};

// The text ends the head itself with the blank line, so `headers` must be empty or bring a "\r\n"
// after each of its lines.
std::string request(std::string_view target, std::string_view headers) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(headers) + "\r\n";
}

TEST(ConsoleHandshake, AdmitsOnlyTheTokenFromTheShellsOwnPage) {
  const std::string path = "/" + std::string(kToken);
  const std::string origin = "Origin: http://127.0.0.1:8123\r\n";
  std::string upper = path;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string changed = path;
  // Index 0 is the slash, so index 5 is the token's fifth character: '4' becomes 'x' and the
  // length stays the same.
  changed[5] = 'x';
  struct Case {
    std::string name;
    std::string text;
    bool admitted;
    std::optional<std::string> origin;
  } cases[] = {
      {"the token", request(path, origin), true, "http://127.0.0.1:8123"},
      {"with a query", request(path + "?q", origin), true, "http://127.0.0.1:8123"},
      {"one character changed", request(changed, origin), false, "http://127.0.0.1:8123"},
      {"one more", request(path + "0", origin), false, "http://127.0.0.1:8123"},
      {"one less", request(path.substr(0, path.size() - 1), origin), false, "http://127.0.0.1:8123"},
      {"upper case", request(upper, origin), false, "http://127.0.0.1:8123"},
      {"no origin", request(path, ""), false, std::nullopt},
      {"origin in other case", request(path, "Origin: HTTP://127.0.0.1:8123\r\n"), false, "HTTP://127.0.0.1:8123"},
      {"a trailing slash", request(path, "Origin: http://127.0.0.1:8123/\r\n"), false, "http://127.0.0.1:8123/"},
      {"a byte outside the range", request(path, "Origin: http://127.0.0.1:8123\xe9\r\n"), false, std::nullopt},
      {"the first origin counts", request(path, origin + "Origin: http://evil\r\n"), true, "http://127.0.0.1:8123"},
      {"not the first", request(path, "Origin: http://evil\r\n" + origin), false, "http://evil"},
      {"null never admits", request(path, "Origin: null\r\n"), false, "null"},
  };
  // The two assertions come first so that a refusal below is due to the path or the origin, not to
  // a request that failed to parse.
  for (const auto& c : cases) {
    const auto req = parse_upgrade_request(c.text);
    ASSERT_TRUE(req) << c.name;
    ASSERT_TRUE(is_whole_upgrade(*req)) << c.name;
    const auto a = check_console_request(*req, kToken, kSources);
    EXPECT_EQ(a.admitted, c.admitted) << c.name;
    EXPECT_EQ(a.origin, c.origin) << c.name;
  }
}

TEST(ConsoleHandshake, OnlyAWholeUpgradeIsLookedAt) {
  const std::string path = "/" + std::string(kToken);
  const std::string whole = request(path, "Origin: http://127.0.0.1:8123\r\n");
  // Gives a copy of the request with one header line cut out. The count runs from the header's
  // name to the end of its "\r\n", so the lines around it stay intact.
  const auto without = [&](std::string_view header) {
    std::string t = whole;
    const auto at = t.find(header);
    return t.erase(at, t.find("\r\n", at) + 2 - at);
  };
  std::string post = whole;
  post.replace(0, 3, "POST");
  std::string old = whole;
  old.replace(old.find("HTTP/1.1"), 8, "HTTP/1.0");
  std::string short_key = whole;
  // 20 characters without padding stand for 15 bytes, one short of a key.
  short_key.replace(short_key.find("dGhlIHNhbXBsZSBub25jZQ=="), 24, "dGhlIHNhbXBsZSBub25j");
  std::string version = whole;
  version.replace(version.find("Version: 13"), 11, "Version: 12");
  for (const auto& text : {post, old, short_key, version, without("Sec-WebSocket-Key"), without("Upgrade: "),
                           without("Connection: ")}) {
    // Either refusal counts: the parser may reject the text, or the upgrade check may.
    const auto req = parse_upgrade_request(text);
    EXPECT_TRUE(!req || !is_whole_upgrade(*req)) << text;
  }
  // The blank line that ends the head is missing.
  EXPECT_FALSE(parse_upgrade_request("GET / HTTP/1.1\r\nHost: x\r\n")) << "not whole";
  // The header's value alone uses up the 8192-byte limit, so the head as a whole exceeds it.
  EXPECT_FALSE(parse_upgrade_request("GET / HTTP/1.1\r\nX: " + std::string(kHandshakeHeaderLimit, 'a') + "\r\n\r\n"));
}

}  // namespace
}  // namespace quillet::app::console
