/*
 * Takes a process from its arguments to a running desktop shell. `run` clears the installer's
 * variables and lets the command line answer first; only then does it set up logging and block the
 * stop signals. prepare_desktop next settles the install mode, the lock and the configuration, and
 * yields either an exit status or a DesktopStart, whose lock moves on into the shell. The signal
 * handler works apart from this path and shares just main_thread with the function that installs
 * it.
 */
#include "quillet/app/startup/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/syscall.h>
#include <unistd.h>

#include "quillet/app/config/guard.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/service/systemd_service_manager.hpp"
#include "quillet/app/service/user_records.hpp"
#include "quillet/app/shell/run_shell.hpp"
#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/app/startup/host_exit.hpp"
#include "quillet/app/startup/command_line.hpp"
#include "quillet/app/startup/ephemeral.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::startup {
namespace {

const base::log::Target kStartLog{"quillet_lib"};

// Set before the handlers are installed, so that pass_to_main_thread doesn't compare against the
// initial 0.
pid_t main_thread = 0;

void pass_to_main_thread(int signal) {
  if (::gettid() != main_thread) {
    ::syscall(SYS_tgkill, ::getpid(), main_thread, signal);
    return;
  }
  // The signal stays blocked while its own handler runs, so the raise below is left pending and
  // the default action ends the process as the handler returns.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr std::string_view kInstallerVariables[] = {"QUILLET_UPGRADE", "QUILLET_INSTALLER_VERSION"};

}  // namespace

base::Result<void> clear_installer_variables() {
  for (std::string_view name : kInstallerVariables) {
    // unsetenv needs a zero-terminated name, which a string_view doesn't promise, hence the copy.
    // A variable that isn't set counts as success.
    if (::unsetenv(std::string(name).c_str()) != 0) {
      return base::fail(base::Error::last_os("unsetenv").context(fmt::format("can't remove {}", name)));
    }
  }
  return {};
}

void route_stop_signals_to_main_thread() {
  main_thread = ::gettid();
  struct sigaction pass {};
  pass.sa_handler = pass_to_main_thread;
  sigemptyset(&pass.sa_mask);
  // The thread that merely passes a signal on shouldn't see its system calls fail with EINTR;
  // SA_RESTART resumes those that can be restarted.
  pass.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &pass, nullptr);
}

base::Result<platform::FileLock> take_instance_lock() {
  auto dir = platform::runtime_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  // The session is part of the file name, so copies in two login sessions take different locks.
  return platform::try_lock_file(*dir / fmt::format("instance-{}.lock", platform::login_session()));
}

std::variant<int, DesktopStart> prepare_desktop(const DesktopParts& parts) {
  DesktopStart start;
  // Asked first, so a service that runs this file wins even if the user's record names the same
  // file.
  start.service_client = is_service_client(*parts.services, parts.exe);
  if (start.service_client) {
    start.mode = InstallMode::AllUsers;
  } else if (is_per_user_copy(*parts.records, parts.exe)) {
    start.mode = InstallMode::PerUser;
    auto installed = parts.services->service_is_installed();
    // A failed query is treated like no service: the per-user copy carries on.
    if (installed && *installed) {
      // Done before the lock is asked for, so a copy that steps aside never holds it.
      parts.records->yield_to_all_users_install();
      return 0;
    }
  }

  auto lock = parts.take_lock();
  if (!lock) {
    QLOG_ERROR(kStartLog, "can't take the single-instance lock: {:#}", lock.error());
    return 1;
  }
  // Another instance of this session runs: step back without a word.
  if (!lock->held()) return 0;
  start.lock = std::move(*lock);
  // A client of the service leaves config.toml to the service.
  if (start.service_client) return start;

  if (auto made = parts.ensure_config(); !made) {
    // Not fatal: the guard and the rest of the start follow even without the file.
    QLOG_WARN(kStartLog, "can't create the configuration file: {:#}", made.error());
  }
  parts.guard_config();
  if (start.mode == InstallMode::PerUser) {
    if (auto applied = parts.records->set_user_run_value(parts.settings->autostart); !applied) {
      QLOG_WARN(kStartLog, "can't apply the autostart setting: {:#}", applied.error());
    }
  }
  return start;
}

shell::SharedStatus initial_status(InstallMode mode, const config::Settings& settings) {
  shell::SharedStatus status = shell::SharedStatus::create();
  const bool can_install = mode != InstallMode::Portable;
  const shell::UpdateStatus update = shell::startup_update_status(settings, can_install);
  status.modify([&](shell::StatusValue& v) { v.update = update; });
  // Empty means that this copy has no autostart to show, which differs from one that is switched
  // off.
  const std::optional<bool> autostart =
      mode == InstallMode::PerUser ? std::optional<bool>(settings.autostart) : std::nullopt;
  status.modify([&](shell::StatusValue& v) { v.autostart = autostart; });
  return status;
}

int run(std::span<const std::string> args) {
  if (auto cleared = clear_installer_variables(); !cleared) {
    // Logging isn't set up yet, so the message goes straight to stderr. The variables are cleared
    // ahead of the command line so that its modes don't run with them either.
    std::fputs(fmt::format("fatal: {:#}\n", cleared.error()).c_str(), stderr);
    std::abort();
  }
  if (auto status = answer_help_or_version(args)) return *status;
  if (auto status = handle_command_line(args)) return *status;

  base::log::init_logging_desktop();
  // Blocked before the config guard's thread starts, so that every thread
  // inherits the mask and the shell alone takes SIGTERM and SIGINT.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // These two are lent by pointer to `parts` and later to `role`, so they must live in `run` until
  // run_shell returns.
  service::SystemdServiceManager services;
  service::XdgInstallRecords records(service::process_yield_parts());
  DesktopParts parts{
      .services = &services,
      .records = &records,
      .exe = platform::current_exe,
      .take_lock = take_instance_lock,
      .ensure_config = [] { return config::ensure_file(); },
      .guard_config = config::spawn_guard_thread,
      .settings = &config::settings(),
  };
  auto prepared = prepare_desktop(parts);
  if (const int* exit_status = std::get_if<int>(&prepared)) return *exit_status;
  DesktopStart& start = std::get<DesktopStart>(prepared);

  // The lock is ours, so the folder is there.
  if (auto dir = platform::runtime_dir()) remove_leftovers(*dir);
  shell::SharedStatus status = initial_status(start.mode, config::settings());
  const shell::ExitSteps steps{
      .end_remote_control = [] { host::process_ending()->on_exit(); },
      .shutdown_virtual_displays = shutdown_virtual_displays,
      .remove_dir = [](const std::filesystem::path& dir, base::Duration limit) { shell::remove_dir_with_retry(dir, limit); },
  };
  // No mode takes --console: the desktop starts, in console mode.
  const shell::DesktopRole role{
      .service_client = start.service_client,
      .per_user = start.mode == InstallMode::PerUser,
      .console = !args.empty() && args.front() == "--console",
      .services = &services,
      .records = &records,
  };
  return shell::run_shell(std::move(start.lock), std::move(status), role, steps);
}

}  // namespace quillet::startup
