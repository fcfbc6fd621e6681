// The pages' data folders: each web view gets a fresh one in the private
// runtime folder, removed when its window goes or at the exit, and by the
// next start when both failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/random.hpp"

namespace quillet::shell {

inline constexpr std::string_view kWebviewDirPrefix = "quillet-webview-";
inline constexpr base::Duration kRemoveRetry = std::chrono::milliseconds(150);
inline constexpr base::Duration kBackgroundRemoveLimit = std::chrono::seconds(30);
inline constexpr base::Duration kExitRemoveLimit = std::chrono::seconds(3);

// `dir` joined with the prefix and 16 lower-case hex digits of a random
// 64-bit number. Touches no file.
[[nodiscard]] std::filesystem::path webview_data_dir(const std::filesystem::path& dir,
                                                     base::Random& random = base::secure_random());

// Makes a fresh data folder, 0700, under a name nobody holds: a name that
// exists (another user's folder or link planted there) is never reused, a
// new one is drawn.
[[nodiscard]] base::Result<std::filesystem::path> create_webview_data_dir(
    const std::filesystem::path& dir, base::Random& random = base::secure_random());

// Removes a tree; links inside are removed, never followed.
using DirRemover = std::function<std::error_code(const std::filesystem::path&)>;
[[nodiscard]] std::error_code remove_tree(const std::filesystem::path& path);

// Tries until `limit` has passed, 150 ms apart; the first try is always made.
// A folder that isn't there counts as removed. What's still there at the
// deadline is logged once.
void remove_dir_with_retry(const std::filesystem::path& path, base::Duration limit,
                           base::Clock& clock = base::system_clock(), const DirRemover& remove = remove_tree);

// The same with 30 s on a thread of its own, which isn't joined.
void spawn_remove(std::filesystem::path path);

}  // namespace quillet::shell
