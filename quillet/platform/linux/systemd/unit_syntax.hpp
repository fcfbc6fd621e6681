// The pieces of systemd's unit file syntax the program writes and reads
// back: one command line argument of ExecStart=, and a key of a section.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::systemd {

// `text` as one argument of ExecStart=, in double quotes: a backslash and a
// quote are escaped, and "%" and "$" doubled, so that neither a specifier
// nor a variable is expanded. A control character can't be written there.
[[nodiscard]] base::Result<std::string> exec_argument(std::string_view text);

// The arguments of an ExecStart= value, as systemd splits and unquotes them.
[[nodiscard]] base::Result<std::vector<std::string>> split_exec_line(std::string_view line);

// The value of the last `key=` in `[section]`, without the white space
// around it; none when there is none.
[[nodiscard]] std::optional<std::string> unit_value(std::string_view text, std::string_view section,
                                                    std::string_view key);

}  // namespace quillet::platform::systemd
