/*
 * Sweeps one directory, a single level deep, for leftover page folders. An entry whose name has
 * the prefix goes through refusal, which gives either a reason to log or nothing, and only then is
 * it removed. A failure with one entry doesn't stop the sweep, but a folder that can't be listed
 * ends it without a log line.
 */
#include "quillet/app/startup/ephemeral.hpp"

#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "quillet/base/log.hpp"

namespace quillet::startup {
namespace {

const base::log::Target kEphemeralLog{"quillet_lib::ephemeral"};

// Why `entry` can't go, or nothing when it can be removed.
std::optional<std::string> refusal(const std::filesystem::path& entry) {
  struct stat st {};
  // lstat, not stat: a link has to be judged as itself, not as what it points to.
  if (::lstat(entry.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  // Links have already passed by here, so they are held to neither the directory test nor the
  // owner test.
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  // The folder is private, but a directory someone else made there isn't ours to remove.
  if (st.st_uid != ::geteuid()) return "owned by another user";
  return std::nullopt;
}

}  // namespace

void remove_leftovers(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path entry = it->path();
    const std::string name = entry.filename().string();
    if (!name.starts_with(kWebviewPrefix)) continue;
    if (auto why = refusal(entry)) {
      QLOG_DEBUG(kEphemeralLog, "can't remove leftover directory {}: {}", entry.string(), *why);
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(entry, removed);
    if (removed) {
      QLOG_DEBUG(kEphemeralLog, "can't remove leftover directory {}: {}", entry.string(), removed.message());
    } else {
      QLOG_DEBUG(kEphemeralLog, "removed leftover directory {}", entry.string());
    }
  }
}

}  // namespace quillet::startup
