// The spine of every process: the installer's variables cleared, the
// command line's mode run, or else the desktop application of one user
// started.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <variant>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/startup/install_mode.hpp"
#include "quillet/base/error.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::startup {

// The process's exit status.
[[nodiscard]] int run(std::span<const std::string> args);

// Removes the variables an installer passes to the copy it starts, so that
// no process of ours nor its children inherits them.
[[nodiscard]] base::Result<void> clear_installer_variables();

// What the desktop start-up takes from the system; tests pass their own.
struct DesktopParts {
  service::ServiceManager* services = nullptr;
  service::InstallRecords* records = nullptr;
  ExePath exe;
  std::function<base::Result<platform::FileLock>()> take_lock;  // the single-instance lock
  std::function<base::Result<void>()> ensure_config;
  std::function<void()> guard_config;
  const config::Settings* settings = nullptr;
};

struct DesktopStart {
  InstallMode mode = InstallMode::Portable;
  bool service_client = false;
  platform::FileLock lock;
};

// From the install mode to config.toml and the autostart: the start-up, or
// the exit status when this process goes no further (0 when another
// instance runs or a per-user copy steps aside, 1 when the lock can't be
// made).
[[nodiscard]] std::variant<int, DesktopStart> prepare_desktop(const DesktopParts& parts);

// The process's status with its two start-up writes: the update record and,
// for a per-user copy, its autostart.
[[nodiscard]] shell::SharedStatus initial_status(InstallMode mode, const config::Settings& settings);

// The lock of this user's desktop copies in this login session.
[[nodiscard]] base::Result<platform::FileLock> take_instance_lock();

// First thing in main, on the main thread. The web engine's libraries start
// a thread as they load, before `run` can block the stop signals for every
// thread; a SIGTERM or SIGINT that lands there is passed on to the main
// thread, which blocks it until it reads it. One that lands on the main
// thread itself, before it blocks, ends the process as before.
void route_stop_signals_to_main_thread();

}  // namespace quillet::startup
