/*
 * Turns the server's backslash paths into local ones and refuses, from the text alone without
 * touching the file system, those that could lead outside a folder.
 */
#include "sorvel/platform/server_paths.hpp"

#include <algorithm>

namespace sorvel::platform {

std::string to_local_path(std::string_view server_path) {
  std::string out(server_path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string p = to_local_path(path);
  if (p.front() == '/') return false;
  // "C:x" is relative to a drive's current folder on Windows: not ours.
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    // Whole segments are compared: "a/../b" is refused, "a..b" passes. The last segment ends at
    // the string's size.
    const auto end = std::min(p.find('/', start), p.size());
    if (std::string_view(p).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace sorvel::platform
