// File helpers of the launcher's update and download flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"

namespace sorvel::platform {

using FileTime = std::chrono::system_clock::time_point;

[[nodiscard]] quillet::base::Result<std::uint64_t> file_size(const std::string& path);
[[nodiscard]] bool is_directory(const std::string& path);
// Whether something (a file or a folder) is at `path`.
[[nodiscard]] bool path_exists(const std::string& path);
[[nodiscard]] quillet::base::Result<FileTime> mtime(const std::string& path);
[[nodiscard]] quillet::base::Result<void> set_mtime(const std::string& path, FileTime time);
// Moves `from` onto `to`, replacing it: a rename, else (another file system)
// a copy and a removal of `from`.
[[nodiscard]] quillet::base::Result<void> replace_file(const std::string& from, const std::string& to);
// Makes every missing folder above `path` (`path` itself is a file name).
[[nodiscard]] quillet::base::Result<void> create_parent_dirs(const std::string& path);
// Bytes an unprivileged user may still write on the file system of `path`.
[[nodiscard]] quillet::base::Result<std::uint64_t> free_bytes(const std::string& path);
// Writes `data` to a temporary file beside `path`, then renames it over
// `path`: a reader sees the old file or the whole new one.
[[nodiscard]] quillet::base::Result<void> write_file_replacing(const std::string& path, std::string_view data,
                                                               unsigned mode = 0644);
// Writes `data` to a new file at `path`: refused when something is there
// already, a link planted at the name included (never followed). A file
// that could not be written whole is removed again.
[[nodiscard]] quillet::base::Result<void> write_new_file(const std::string& path, std::string_view data,
                                                         unsigned mode = 0600);
[[nodiscard]] quillet::base::Result<std::string> read_file(const std::string& path, std::uint64_t limit);

}  // namespace sorvel::platform
