// The desktop application's windows and tasks, run on the main thread
// until the application exits.
#pragma once

#include "quillet/app/shell/run_events.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::shell {

// The exit status. Holds the single-instance lock for as long as it runs.
// SIGTERM, SIGINT and SIGHUP end it in order with 0; without a display it
// fails with 1. With `console` it starts in console mode, its console
// window open.
[[nodiscard]] int run_shell(platform::FileLock lock, SharedStatus status, bool service_client, bool console,
                            ExitSteps steps);

}  // namespace quillet::shell
