// The origins the program's own pages send: the console link accepts them.
#pragma once

#include <string>
#include <vector>

namespace quillet::shell {

inline constexpr std::string_view kPageOrigin = "quillet://app";

[[nodiscard]] std::vector<std::string> page_sources();

}  // namespace quillet::shell
