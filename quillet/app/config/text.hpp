// Small text helpers of the store: trimming, cutting and quoting values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::config {

// Without leading and trailing Unicode White_Space characters.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);
// A string in double quotes with backslash escapes, as messages show a value.
[[nodiscard]] std::string debug_string(std::string_view s);
// The first character of `s` (a whole UTF-8 sequence) in single quotes with
// escapes.
[[nodiscard]] std::string debug_char(std::string_view s);

// The first `n` characters (UTF-8 sequences) of `s`.
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);
// `block` with its "\n" line breaks written as `newline` (a file with "\r\n"
// line ends keeps its own).
[[nodiscard]] std::string with_newlines(std::string_view block, std::string_view newline);
// A key of 64 hexadecimal digits: trimmed and in lower case, or nothing.
[[nodiscard]] std::optional<std::string> normalise_hex_key(std::string_view s);

}  // namespace quillet::config
