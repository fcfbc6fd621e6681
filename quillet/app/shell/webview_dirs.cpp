/*
 * Names, makes and removes the web views' data folders. Creation hands each drawn name straight to
 * mkdir and lets its answer say whether the name was free. Removal loops over a remover that
 * reports by error code, and the background form runs that loop on a detached thread.
 */
#include "quillet/app/shell/webview_dirs.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kEphemeralLog{"quillet_lib::ephemeral"};
// A name is taken only by a planted entry or a one-in-2^64 draw; a few tries
// tell the two apart.
constexpr int kNameTries = 8;
}  // namespace

std::filesystem::path webview_data_dir(const std::filesystem::path& dir, base::Random& random) {
  return dir / fmt::format("{}{:016x}", kWebviewDirPrefix, random.next_u64());
}

base::Result<std::filesystem::path> create_webview_data_dir(const std::filesystem::path& dir, base::Random& random) {
  for (int i = 0; i < kNameTries; ++i) {
    std::filesystem::path path = webview_data_dir(dir, random);
    // mkdir checks and claims the name in one step and fails on an existing link too, so nothing
    // can slip in between.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a taken name is worth another draw; a missing parent fails the same way for every name.
    if (errno != EEXIST) return base::fail("can't make {}: {}", path.string(), std::strerror(errno));
  }
  return base::fail("every name drawn in {} was taken", dir.string());
}

std::error_code remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec;
}

void remove_dir_with_retry(const std::filesystem::path& path, base::Duration limit, base::Clock& clock,
                           const DirRemover& remove) {
  const base::TimePoint deadline = clock.now() + limit;
  for (;;) {
    const std::error_code ec = remove(path);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    // Checked after the try, so a zero limit still gives one try.
    if (clock.now() >= deadline) {
      QLOG_WARN(kEphemeralLog, "can't remove temporary directory {}: {}", path.string(), ec.message());
      return;
    }
    clock.sleep_thread_for(kRemoveRetry);
  }
}

void spawn_remove(std::filesystem::path path) {
  // The thread owns its copy of the path, since the caller's may be gone before the loop ends.
  std::thread([path = std::move(path)] { remove_dir_with_retry(path, kBackgroundRemoveLimit); }).detach();
}

}  // namespace quillet::shell
