// Hex helpers for the codec's tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "quillet/proto/cbor.hpp"

namespace quillet::proto::testing {

// "82 05 80" → {0x82, 0x05, 0x80}; spaces are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  // Value of a pair's first digit, or -1 while none is waiting: "82" sets 8, then pushes 8 * 16 +
  // 2 = 130.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes upper-case digit pairs with one space between bytes, so hex() reads the result back to
// the same bytes. No bytes give an empty string.
inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace quillet::proto::testing
