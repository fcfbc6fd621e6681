// The desktop application's windows and tasks, run on the main thread
// until the application exits.
#pragma once

#include <functional>

#include "quillet/app/service/install_records.hpp"
#include "quillet/app/service/service_manager.hpp"
#include "quillet/app/shell/run_events.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::shell {

// How this copy is installed, and the system's records of it.
struct DesktopRole {
  bool service_client = false;
  bool per_user = false;  // watches for an all-users installation to give way to
  bool console = false;   // starts in console mode
  service::ServiceManager* services = nullptr;
  service::InstallRecords* records = nullptr;
};

// Holds the single-instance lock for as long as it runs, and ends the
// process with its exit status once its loop has run: SIGTERM, SIGINT and
// SIGHUP end it in order with 0. It returns only when it can't start:
// without a display, with 1. With `console` it starts in console mode, its
// console window open.
[[nodiscard]] int run_shell(platform::FileLock lock, SharedStatus status, DesktopRole role, ExitSteps steps);

// A test probe's way into the running application: called on the loop
// thread once the shell is set up, before its loop runs.
void set_shell_ready_hook(std::function<void(gtk::GtkShell&)> hook);

}  // namespace quillet::shell
