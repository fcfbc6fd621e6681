// The pages' data folders that an earlier run left behind in the runtime
// folder.
#pragma once

#include <filesystem>

namespace quillet::startup {

inline constexpr std::string_view kWebviewPrefix = "quillet-webview-";

// Removes each "quillet-webview-…" directory of `dir` that this user owns,
// and each such link (never what it points to). Anything else stays; what
// can't be removed is logged at debug and passed over.
void remove_leftovers(const std::filesystem::path& dir);

}  // namespace quillet::startup
