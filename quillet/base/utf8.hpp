// UTF-8 checks for text that arrives from outside (environment, peers, files).
#pragma once

#include <string>
#include <string_view>

namespace quillet::base {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by one U+FFFD (a truncated
// sequence counts once, a stray byte once).
[[nodiscard]] std::string to_valid_utf8(std::string_view s);
// The first `n` characters of `s`, cut between whole UTF-8 sequences (an
// invalid sequence counts as the one character that replaces it).
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace quillet::base

namespace quillet::base {

// The code point that starts at s[i] and its length in bytes; a length of 0
// when no well-formed sequence starts there (overlong forms, surrogates and
// values past U+10FFFF are not well formed).
struct CodePoint {
  char32_t value;
  std::size_t length;
};
[[nodiscard]] CodePoint decode_code_point(std::string_view s, std::size_t i);
// Whether the code point is in Unicode's White_Space set.
[[nodiscard]] bool is_unicode_white_space(char32_t c);
// The text without leading and trailing Unicode white space (valid UTF-8 expected;
// an invalid sequence counts as a non-space).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace quillet::base
