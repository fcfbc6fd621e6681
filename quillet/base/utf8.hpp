// UTF-8 checks for text that arrives from outside (environment, peers, files).
#pragma once

#include <string>
#include <string_view>

namespace quillet::base {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view s);

}  // namespace quillet::base
