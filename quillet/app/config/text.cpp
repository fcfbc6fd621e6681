/*
 * Cuts and quotes text values for the store. The quoting functions take one character at a time
 * through decode, which reports how many bytes it used, and hand it to escape_into, which writes
 * either an escape or the original bytes. Trimming, cutting to a length and key checking go
 * straight to the base and proto helpers.
 */
#include "quillet/app/config/text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "quillet/base/utf8.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::config {
namespace {

// Decodes one UTF-8 sequence at the front of `s`; invalid bytes decode as
// themselves, one at a time.
std::uint32_t decode(std::string_view s, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
  // A lead byte whose sequence would run past the end counts as a single byte, so the loop below
  // never reads beyond s.
  if (n >= s.size()) n = 0;
  std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1fu) : n == 2 ? (c & 0x0fu) : (c & 0x07u);
  for (std::size_t i = 1; i <= n; ++i) {
    const auto cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xc0) != 0x80) {
      // A length of 1 skips only the lead byte, so the byte that broke the sequence is decoded
      // afresh. len is at least 1 on each path, which is what ends debug_string's loop.
      len = 1;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  len = n + 1;
  return cp;
}

void escape_into(std::string& out, std::uint32_t cp, std::string_view bytes, char quote) {
  switch (cp) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (cp == static_cast<std::uint32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
    out += fmt::format("\\u{{{:x}}}", cp);
  } else {
    out += bytes;
  }
}

}  // namespace

std::string_view trim_unicode(std::string_view s) { return base::trim_unicode_white_space(s); }

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    std::size_t len = 0;
    const std::uint32_t cp = decode(s, len);
    escape_into(out, cp, s.substr(0, len), '"');
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string debug_char(std::string_view s) {
  std::string out = "'";
  if (!s.empty()) {
    std::size_t len = 0;
    const std::uint32_t cp = decode(s, len);
    escape_into(out, cp, s.substr(0, len), '\'');
  }
  out += '\'';
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) { return base::first_chars(s, n); }

std::string with_newlines(std::string_view block, std::string_view newline) {
  if (newline == "\n") return std::string(block);
  std::string out;
  for (char c : block) {
    if (c == '\n') {
      out += newline;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> normalise_hex_key(std::string_view s) { return proto::normalise_hex_key(s); }

}  // namespace quillet::config
