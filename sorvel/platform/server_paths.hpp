// Paths that the content server names (Config.ini's folders and programs,
// the file list's entries) before they meet the file system.
#pragma once

#include <string>
#include <string_view>

namespace sorvel::platform {

// The server writes Windows paths: '\' and '/' both separate.
[[nodiscard]] std::string to_local_path(std::string_view server_path);
// A non-empty relative path that stays below the folder it is joined to: no
// leading separator, no drive letter, no ".." segment, no NUL.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

}  // namespace sorvel::platform
