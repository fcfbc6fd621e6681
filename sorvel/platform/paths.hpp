// Where the running launcher and its user's folders are.
#pragma once

#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace sorvel::platform {

// The running program's full path.
[[nodiscard]] std::string exe_path();
// Its folder, ending with '/' ("./" when the path has no separator).
[[nodiscard]] std::string exe_folder();
// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/sorvel-<uid>, made
// 0700 and refused when another user owns it. No trailing '/'.
[[nodiscard]] quillet::base::Result<std::string> runtime_dir();
// $TMPDIR, else /tmp. No trailing '/'.
[[nodiscard]] std::string temp_dir();
// The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs, else
// $HOME/Desktop when it exists, else none. No trailing '/'.
[[nodiscard]] std::optional<std::string> desktop_dir();

}  // namespace sorvel::platform
