// UTF-8 checks for text that arrives from outside (environment, peers, files).
#pragma once

#include <string>
#include <string_view>

namespace quillet::base {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

}  // namespace quillet::base

namespace quillet::base {

// Whether the code point is in Unicode's White_Space set.
[[nodiscard]] bool is_unicode_white_space(char32_t c);
// The text without leading and trailing Unicode white space (valid UTF-8 expected;
// an invalid sequence counts as a non-space).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace quillet::base
