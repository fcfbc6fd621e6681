/*
 * Walks UTF-8 text by measuring the well-formed sequence at a byte offset; validation, repair,
 * cutting, decoding and trimming all advance by that length. Where it is 0, repair and cutting
 * step over invalid_prefix_length bytes instead, so both count damaged text in the same units. The
 * decoder checks nothing itself and relies on a length measured beforehand. No state is kept, and
 * the functions that return a string_view point into the caller's bytes.
 */
#include "quillet/base/utf8.hpp"

#include <cstdint>

namespace quillet::base {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF are not).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // i must be below s.size(), because byte(0) is read unchecked; later bytes are read only after
  // cont() has found them inside the view.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (byte(k) & 0xC0) == 0x80; };
  std::uint8_t c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 A0 80 is U+0800, the first value that needs three bytes; E0 9F BF would be U+07FF in
    // overlong form.
    if (c == 0xE0 && byte(1) < 0xA0) return 0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED && byte(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (c == 0xF4 && byte(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Length of the longest start of a well-formed sequence at s[i] (at least 1):
// the bytes that one replacement character stands for.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  std::size_t n = 1;
  // E2 82 41 gives 2, so the 41 survives as a letter; E0 80 gives 1, and the 80 then counts as a
  // stray byte of its own.
  for (; n <= need && i + n < s.size(); ++n) {
    const auto b = static_cast<std::uint8_t>(s[i + n]);
    if (n == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < s.size(); ++count) {
    const std::size_t len = sequence_length(s, at);
    // Both lengths are at least 1 and end inside s, so the loop advances and the cut can't pass
    // the end.
    at += len != 0 ? len : invalid_prefix_length(s, at);
  }
  return s.substr(0, at);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: a stray byte grows from one byte to three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quillet::base

namespace quillet::base {
namespace {

// Decodes the well-formed sequence of `n` bytes at the start of `s`.
char32_t decode(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Length of the last well-formed sequence of `s`, or 0.
std::size_t last_sequence_length(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    // The sequence must end exactly at the end of s: for 61 80, n = 2 finds a length of 1, so the
    // stray 80 isn't taken as part of the letter.
    if (sequence_length(s, s.size() - n) == n) return n;
  }
  return 0;
}

}  // namespace

CodePoint decode_code_point(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {0, 0};
  const std::size_t n = sequence_length(s, i);
  // Callers must test the length, not the value: a NUL byte decodes to value 0 with length 1.
  if (n == 0) return {0, 0};
  return {decode(s.substr(i), n), n};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (!s.empty()) {
    auto n = sequence_length(s, 0);
    // The test for 0 must come first, since decode() would treat that length as four bytes.
    if (n == 0 || !is_unicode_white_space(decode(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto n = last_sequence_length(s);
    if (n == 0 || !is_unicode_white_space(decode(s.substr(s.size() - n), n))) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quillet::base
