// The game's font variants: one of them downloaded into the game's program
// folder as "l2font.ttf", replacing the one there only once it is complete.
#pragma once

#include <string>

#include "sorvel/base/launcher_log.hpp"

namespace sorvel::engine {

// Fetches `fontBase` + `variant` + "/l2font.ttf" into `folder` (ends with
// '/'), through "l2font.ttf.down" and a rename; logs "ok <variant>" or
// "fail <variant>" (tag "FontSwitch"). A failure leaves the old font and no
// ".down" file.
[[nodiscard]] bool FontSwitch(const std::string& fontBase, const std::string& variant, const std::string& folder,
                              base::LauncherLog& log);

}  // namespace sorvel::engine
