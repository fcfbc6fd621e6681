/*
 * Watches the configuration file by polling. A background thread sleeps, then makes one pass,
 * which has the store put a missing file back or, when the modification time differs from the one
 * last seen, look at the text again. The guard itself remembers only that time, and the loop ends
 * when a pass returns false.
 */
#include "quillet/app/config/guard.hpp"

#include <system_error>
#include <thread>

#include "quillet/app/config/store.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::config {
namespace fs = std::filesystem;

namespace {

const base::log::Target kLog{kLogTarget};

}  // namespace

base::Result<> ensure_file(Store& store) { return store.ensure_file(); }
base::Result<> ensure_file() { return store().ensure_file(); }

bool Guard::pass() {
  if (store_.stepped_aside() || !store_.path()) return false;
  const fs::path& path = *store_.path();
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    auto recreated = store_.recreate_if_missing();
    if (!recreated) {
      QLOG_WARN(kLog, "can't recreate {}: {:#}", path.string(), recreated.error());
    } else if (*recreated) {
      QLOG_INFO(kLog, "{} was deleted, recreated it", path.string());
    }
    // Forgets the old time, so the next pass reads the file whatever its time stamp is.
    seen_.reset();
    return !store_.stepped_aside();
  }
  if (ec) return true;  // another failure: try again next time
  const auto mtime = fs::last_write_time(path, ec);
  if (ec || (seen_ && *seen_ == mtime)) return true;
  // Noted before the text is read, so a later write shows up as a new time on the next pass.
  seen_ = mtime;
  (void)store_.adopt_current_text();
  return true;
}

void guard_loop(Store& store) {
  Guard guard(store);
  while (true) {
    std::this_thread::sleep_for(kGuardInterval);
    if (!guard.pass()) return;
  }
}

void spawn_guard_thread() {
  Store& s = store();
  if (!s.path()) return;
  try {
    // The thread is detached and holds a reference, so the store must outlive the loop.
    std::thread([&s] {
      base::set_thread_name("quillet-config");
      guard_loop(s);
    }).detach();
  } catch (const std::system_error& e) {
    QLOG_WARN(kLog, "can't watch the configuration file: {}", e.code().message());
  }
}

}  // namespace quillet::config
