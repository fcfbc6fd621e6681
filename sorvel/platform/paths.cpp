/*
 * Finds the running program and the user's folders from /proc, the environment and the
 * xdg-user-dirs file. An environment variable that is set but empty counts as unset. Folder
 * results pass through one helper that trims trailing slashes, so callers can append "/name"; only
 * the program's own folder keeps its slash. Nothing is cached, so a changed environment shows at
 * the next call.
 */
#include "sorvel/platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

namespace sorvel::platform {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// "/srv/desk/" becomes "/srv/desk"; a lone "/" stays, as trimming it would leave an empty path.
std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DESKTOP_DIR="$HOME/…" or an absolute path, in the file that
// xdg-user-dirs keeps: shell-quoted, with "$HOME" the only expansion.
std::optional<std::string> desktop_from_user_dirs(const std::string& home) {
  const std::string config = env_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  if (config.empty()) return std::nullopt;
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    // The first line with this key decides. If its value is malformed or relative, the function
    // gives up and the caller tries $HOME/Desktop.
    if (!line.starts_with(kKey)) continue;
    std::string_view v(line);
    v.remove_prefix(kKey.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
    v = v.substr(1, v.size() - 2);
    std::string out;
    // With home "/h", "$HOME/Desk" puts "/h" in `out` and leaves "/Desk" to be appended. The 5 is
    // the length of "$HOME".
    if (v.starts_with("$HOME")) {
      out = home;
      v.remove_prefix(5);
    } else if (!v.starts_with('/')) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it taken as it is; one at the very end has
      // nothing to escape and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return without_trailing_slash(out);
  }
  return std::nullopt;
}

}  // namespace

std::string exe_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no NUL and cuts a long path silently, so a completely filled buffer is treated
  // as a failure and gives an empty string.
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                            : std::string();
}

std::string exe_folder() {
  const std::string path = exe_path();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

quillet::base::Result<std::string> runtime_dir() {
  // A relative value is ignored, as it would depend on the current folder.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    return without_trailing_slash(xdg);
  }
  const std::string dir = fmt::format("/tmp/sorvel-{}", ::getuid());
  // An existing entry is accepted for now; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return quillet::base::fail(quillet::base::Error::last_os("mkdir").context("can't make " + dir));
  }
  // Someone else may have made it first, to see or replace what we keep there.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test even if it leads to a
  // folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return quillet::base::fail(quillet::base::Error::last_os("lstat").context("can't check " + dir));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return quillet::base::fail("{} belongs to another user", dir);
  }
  // Reached only for our own folder. Mode 0755, for example, has 055 left under the mask and is
  // narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return quillet::base::fail(quillet::base::Error::last_os("chmod").context("can't close " + dir));
  }
  return dir;
}

std::string temp_dir() { return without_trailing_slash(env_or("TMPDIR", "/tmp")); }

std::optional<std::string> desktop_dir() {
  const std::string home = env_or("HOME", "");
  // A configured folder is returned without checking that it exists; only the fallback is checked.
  if (auto d = desktop_from_user_dirs(home)) return d;
  if (!home.empty() && is_dir(home + "/Desktop")) return without_trailing_slash(home) + "/Desktop";
  return std::nullopt;
}

}  // namespace sorvel::platform
