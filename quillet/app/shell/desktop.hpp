// What the desktop application's handlers and tasks reach: its shell, its
// state and the parts of the system they use. The parts that start windows,
// the host and the host pipe are functions, so that tests record them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillet/app/config/store.hpp"
#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/host/gate/host_start.hpp"
#include "quillet/app/service/install_records.hpp"
#include "quillet/app/service/pipe_messages.hpp"
#include "quillet/app/service/service_manager.hpp"
#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/background_jobs.hpp"
#include "quillet/app/shell/shell.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/task.hpp"

namespace quillet::shell {

struct Desktop;
struct ShellApp;

struct DesktopParts {
  service::ServiceManager* services = nullptr;
  service::InstallRecords* records = nullptr;
  config::Store* store = nullptr;  // stepped aside when this copy gives way
  base::Clock* clock = nullptr;
  base::Executor executor;         // where the application's tasks run
  std::filesystem::path runtime_dir;
  std::string session;             // this process's login session
  bool autostart_setting = false;  // config.toml's, as read at start
  std::function<config::UiLanguage()> language;

  // The host in this process.
  std::function<host::HostHandle(const SharedStatus&, std::shared_ptr<link::host::SavedCode>)> start_host;
  // Opens the host window; called only when none exists.
  std::function<void(Desktop&)> open_host_window;
  // Opens the console window and clears `console_opening` when it ends.
  std::function<void(Desktop&)> open_console_window;
  // A short background job on a thread of its own, joined before the
  // desktop goes (BackgroundJobs); tests run it at once.
  std::function<void(std::function<void()>)> spawn_job;
  // The host in this process: a new pairing code or every paired
  // controller forgotten, and the lock-on-end setting.
  std::function<void(const std::shared_ptr<link::host::HostHandler>&, bool forget)> renew_pairing;
  std::function<void(SharedStatus&, bool on)> set_lock_on_end;
  // The tray side of the host pipe, which owns the command queue's
  // receiving end; it ends the application through the function given.
  std::function<base::Awaitable<void>(SharedStatus, base::Receiver<service::ToAgent>, std::function<void(int)>)>
      host_pipe_client;
  // The tray's end of the clipboard-files pipe, for a service client.
  std::function<base::Awaitable<void>()> clip_pipe_client;
};

struct Desktop {
  Shell& shell;
  AppState& state;
  DesktopParts parts;
  base::TaskHandle status_task;  // ended with the application's run
  base::TaskHandle quit_listener;
  base::TaskHandle clip_pipe;  // a service client's; ended with the application's run
  // The pages' commands, whose operations the tray's actions share; set
  // before the shell runs.
  ShellApp* commands = nullptr;
};

// The process's own parts: its service manager and records, config.toml's
// store, the system clock, the shared runtime and the real windows and host.
// Its background jobs start in `jobs`.
[[nodiscard]] DesktopParts process_desktop_parts(service::ServiceManager& services, service::InstallRecords& records,
                                                 std::filesystem::path runtime_dir, BackgroundJobs& jobs);

}  // namespace quillet::shell
