// The desktop application's windows and tasks, run on the main thread
// until the application exits.
#pragma once

#include <functional>

#include "quillet/app/shell/run_events.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::shell {

// The exit status. Holds the single-instance lock for as long as it runs.
// SIGTERM, SIGINT and SIGHUP end it in order with 0; without a display it
// fails with 1. With `console` it starts in console mode, its console
// window open.
[[nodiscard]] int run_shell(platform::FileLock lock, SharedStatus status, bool service_client, bool console,
                            ExitSteps steps);

// A test probe's way into the running application: called on the loop
// thread once the shell is set up, before its loop runs.
void set_shell_ready_hook(std::function<void(gtk::GtkShell&)> hook);

}  // namespace quillet::shell
