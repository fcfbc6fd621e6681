// Small text helpers of the store: trimming and quoting values in messages.
#pragma once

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

}  // namespace quillet::config
