/*
 * Converts a 32-byte fingerprint to and from text. Parsing first gathers the digits and leaves out
 * the separators, then pairs the digits up, so a separator may stand even between the two digits
 * of one byte. Formatting writes plain digits, which parse back to the same bytes.
 */
#include "quillet/app/config/fingerprint.hpp"

#include <fmt/format.h>

#include "quillet/app/config/text.hpp"

namespace quillet::config {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::optional<Fingerprint>> parse_server_fingerprint(std::string_view text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (hex_value(c) >= 0) {
      digits += c;
    } else if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
      return base::fail("the server certificate fingerprint contains {}: expected 64 hex digits",
                        debug_char(text.substr(i)));
    }
    ++i;
  }
  if (digits.empty()) return std::nullopt;
  if (digits.size() != 64) {
    return base::fail("the server certificate fingerprint must be 64 hex digits, got {}", digits.size());
  }
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) {
    // The high digit comes first: "a7" gives 10 * 16 + 7 = 167. No -1 can turn up here, since only
    // characters that `hex_value` accepted were gathered.
    fp[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return fp;
}

std::string fingerprint_hex(const Fingerprint& fp) {
  std::string out;
  out.reserve(64);
  for (auto b : fp) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace quillet::config
