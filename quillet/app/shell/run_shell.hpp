// The desktop application's windows, tray and tasks, run on the main thread
// until the application exits.
#pragma once

#include "quillet/app/shell/shared_status.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::shell {

// The exit status. Holds the single-instance lock for as long as it runs.
// There are no windows yet: it waits for SIGTERM or SIGINT and exits 0.
[[nodiscard]] int run_shell(platform::FileLock lock, SharedStatus status, bool service_client);

}  // namespace quillet::shell
