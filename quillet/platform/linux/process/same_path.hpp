// Whether two paths name the same file, as the program recognises its own
// program file in the records that name it.
#pragma once

#include <filesystem>

#include "quillet/base/error.hpp"

namespace quillet::platform {

// Both resolved through the file system (links followed, relative parts
// gone), then compared byte for byte: case matters on Linux. A path that
// doesn't resolve, or a program file that was deleted, matches nothing.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The running program's own file; fails when it was deleted or replaced.
[[nodiscard]] base::Result<std::filesystem::path> current_exe();

}  // namespace quillet::platform
