/*
 * Creates the process's status, waits in a coroutine until console mode is off, and mirrors the
 * relay state.
 */
#include "quillet/app/shell/shared_status.hpp"

namespace quillet::shell {

SharedStatus SharedStatus::create() { return SharedStatus(base::WatchCell<StatusValue>::create(StatusValue{})); }

base::Awaitable<base::Result<void>> SharedStatus::wait_console_mode_off(base::Executor ex) const {
  StatusWatcher watcher = subscribe(std::move(ex));
  for (;;) {
    // Read before the first wait, so a mode already off ends at once; a change elsewhere only
    // loops.
    if (!watcher.read_and_mark([](const StatusValue& v) { return v.console_mode; })) co_return base::Result<void>{};
    base::Result<void> changed = co_await watcher.changed();
    if (!changed) co_return changed;
  }
}

void SharedStatus::set_console_server(const link::relay::ServerState& state) {
  modify_if([&](StatusValue& v) {
    // False leaves the version as it was.
    if (v.console_server == state) return false;
    v.console_server = state;
    return true;
  });
}

}  // namespace quillet::shell
