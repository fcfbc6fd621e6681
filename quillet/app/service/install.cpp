/*
 * Puts the program's system or per-user files in place and takes them away again, reaching
 * systemd, the settings and other processes through the functions in InstallParts. An all-users
 * install goes from unit file to polkit rule, enablement, login entry, reload and start; the first
 * step that fails returns its error and the earlier ones stay done. Uninstalling first decides
 * whether the unit and the user's record belong to this program file, then removes just those.
 * process_install_parts binds the functions to the real machine.
 */
#include "quillet/app/service/install.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "quillet/app/config/guard.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/app/service/autostart_entries.hpp"
#include "quillet/app/service/quit_event.hpp"
#include "quillet/app/service/systemd_service_manager.hpp"
#include "quillet/app/service/unit_file.hpp"
#include "quillet/app/service/user_records.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/install_root.hpp"
#include "quillet/platform/linux/process/run_program.hpp"
#include "quillet/platform/linux/process/same_path.hpp"
#include "quillet/platform/linux/systemd/unit_client.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;

const base::log::Target kInstallLog{"quillet_lib::winsvc"};
const base::log::Target kInstallUserLog{"quillet_lib::winsvc::user"};
constexpr const char* kUnit = "quillet.service";

const char* on_off(bool on) { return on ? "on" : "off"; }

base::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  return with_context(config::write_atomically(path, text), fmt::format("can't write {}", path.string()));
}

// The error_code overload keeps a failed check from throwing; the path then counts as not there.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

base::Result<std::filesystem::path> program_of(const InstallParts& parts) {
  return with_context(parts.program(), "can't find this program's path");
}

// Removes the unit and its rule: disabled first, so no link is left behind.
base::Result<void> delete_service(const InstallParts& parts) {
  QUILLET_TRY(parts.systemctl({"disable", kUnit}));
  QUILLET_TRY(remove_file(unit_file_path(parts.root)));
  QUILLET_TRY(remove_file(polkit_rule_path(parts.root)));
  // With the file gone, the reload makes systemd drop the definition it had loaded. Whether a
  // systemd runs at all makes no difference here, so the bool is ignored.
  QUILLET_TRY(parts.reload());
  return {};
}

// The user's record is this copy's when it names this program file, or a
// file that is gone.
base::Result<bool> record_is_ours(const InstallParts& parts, const std::filesystem::path& recorded) {
  if (!path_exists(recorded)) return true;
  auto self = QUILLET_TRY(program_of(parts));
  return platform::same_path(recorded, self);
}

base::Result<void> remove_user_copy(const InstallParts& parts) {
  auto recorded = QUILLET_TRY(read_user_install_record(parts.user_config));
  // No record, or one naming another program file that still exists, is a success with nothing
  // removed: that copy stays installed.
  if (!recorded || !QUILLET_TRY(record_is_ours(parts, *recorded))) return {};
  QUILLET_TRY(remove_file(user_autostart_path(parts.user_config)), "can't delete the autostart entry");
  // The record goes last. If deleting the entry fails, the record is still there and a second
  // uninstall finds the copy again.
  QUILLET_TRY(remove_user_install_record(parts.user_config));
  QLOG_INFO(kInstallUserLog, "removed the per-user installation");
  return {};
}

}  // namespace

base::Result<void> run_systemctl(const std::filesystem::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/systemctl"};
  if (!path_exists(argv[0])) argv[0] = "/bin/systemctl";
  if (root != "/") argv.push_back("--root=" + root.string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  auto ran = QUILLET_TRY(platform::run_program(argv, 60s), "{}", what);
  if (ran.status == 0) return {};
  // This is a view into ran.output, so ran must outlive it.
  std::string_view out = ran.output;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  // Keeps the last line only: "Warning\nNo such unit" has its line feed at 7, so 8 characters go
  // and "No such unit" remains. Without any output the message is "failed (exit status 1)" for
  // status 1.
  const std::size_t last = out.rfind('\n');
  if (last != std::string_view::npos) out.remove_prefix(last + 1);
  return base::fail(base::Error(fmt::format("{} (exit status {})", out.empty() ? "failed" : std::string(out), ran.status))
                        .context(what));
}

InstallParts process_install_parts() {
  const std::filesystem::path root = platform::install_root();
  // One client for the procedure's calls, connected on first use.
  auto unit = std::make_shared<platform::systemd::UnitClient>();
  auto services = std::make_shared<SystemdServiceManager>();
  return {
      .root = root,
      .user_config = user_config_dir().value_or(std::filesystem::path()),
      .program = platform::current_exe,
      .ensure_config = [] { return config::ensure_file(); },
      .autostart = [] { return config::settings().autostart; },
      .systemctl = [root](const std::vector<std::string>& args) { return run_systemctl(root, args); },
      .reload = [unit] { return unit->reload(); },
      .start_unit = [unit] { return unit->start_unit(); },
      .stop_unit_and_wait =
          [services]() -> base::Result<void> {
            auto opened = QUILLET_TRY(services->open_service());
            // Not loaded: nothing runs.
            if (!opened) return {};
            return services->stop_service_and_wait(*opened);
          },
      .repair_display = [] { host::repair_virtual_display_at_startup(); },
      .quit_others =
          [](bool ours) {
            // The signal comes before the wait, or the wait would be for processes that were never
            // asked to quit.
            signal_quit_event();
            wait_other_processes_exit(ours);
          },
  };
}

// The program path and the unit text are made before anything is written, so a path the unit can't
// hold, such as one with a line feed, fails with nothing changed. Running it again over an
// existing installation rewrites the files and applies the current autostart setting.
base::Result<void> install_for_all_users(const InstallParts& parts) {
  const auto program = QUILLET_TRY(program_of(parts));
  const std::string unit = QUILLET_TRY(unit_file_text(program), "can't write the service's unit");
  QUILLET_TRY(parts.ensure_config(), "can't create config.toml");
  // Read after ensure_config, since the setting comes from the file that call may have just
  // created.
  const bool autostart = parts.autostart();
  QUILLET_TRY(write_file(unit_file_path(parts.root), unit));
  QUILLET_TRY(write_file(polkit_rule_path(parts.root), polkit_rule_text()));
  // The unit file has to be written by now, because systemctl looks it up by name. Disabling
  // matters on a reinstall: it removes the link an earlier install with autostart on left behind.
  QUILLET_TRY(parts.systemctl({autostart ? "enable" : "disable", kUnit}));
  const auto entry = machine_autostart_path(parts.root);
  if (autostart) {
    QUILLET_TRY(write_autostart_entry(entry, program), "can't write the autostart entry");
  } else {
    QUILLET_TRY(remove_file(entry), "can't delete the autostart entry");
  }
  // systemd reads the unit again; one that already runs keeps its process.
  const bool running = QUILLET_TRY(parts.reload());
  if (!running) {
    QLOG_INFO(kInstallLog, "the Quillet service is installed ({}, autostart {}); systemd isn't running, so it isn't started",
              program.string(), on_off(autostart));
    return {};
  }
  // Started whatever the autostart setting is; that setting decides only about later boots and
  // logins.
  QUILLET_TRY(parts.start_unit(), "can't start the service");
  QLOG_INFO(kInstallLog, "the Quillet service is installed and running ({}, autostart {})", program.string(),
            on_off(autostart));
  return {};
}

base::Result<void> install_for_this_user(const InstallParts& parts) {
  const auto program = QUILLET_TRY(program_of(parts));
  QUILLET_TRY(parts.ensure_config(), "can't create config.toml");
  if (parts.user_config.empty()) return base::fail("this user has no config folder");
  QUILLET_TRY(write_user_install_record(parts.user_config, program), "can't record the installation");
  const bool autostart = parts.autostart();
  const auto entry = user_autostart_path(parts.user_config);
  // Both branches work on a possibly existing entry, so a reinstall with autostart off deletes the
  // one from before.
  auto applied = autostart ? with_context(write_autostart_entry(entry, program), "can't write the autostart entry")
                           : with_context(remove_file(entry), "can't delete the autostart entry");
  // Only a warning: the record is already written, so the copy counts as installed and can be
  // uninstalled even if its entry failed.
  if (!applied) QLOG_WARN(kInstallUserLog, "can't apply the autostart setting: {:#}", applied.error());
  QLOG_INFO(kInstallUserLog, "Quillet is installed for this user ({}, autostart {})", program.string(), on_off(autostart));
  return {};
}

base::Result<void> uninstall(const InstallParts& parts) {
  // The unit is this program's when it runs this file, or one that is gone
  // (a stale unit is cleaned up).
  const auto installed = QUILLET_TRY(installed_unit_program(parts.root));
  bool ours = false;
  // The program's own path is looked up only when the unit's file still exists. With no unit at
  // all, ours stays false and the system files are left alone.
  if (installed) ours = !path_exists(*installed) || platform::same_path(*installed, QUILLET_TRY(program_of(parts)));
  if (ours) {
    // A service that won't stop doesn't keep its files from being removed; the error is logged and
    // the removal goes on.
    if (auto stopped = parts.stop_unit_and_wait(); !stopped) QLOG_WARN(kInstallLog, "{:#}", stopped.error());
    QUILLET_TRY(delete_service(parts), "can't remove the service");
    QLOG_INFO(kInstallLog, "the Quillet service is removed");
    QUILLET_TRY(remove_file(machine_autostart_path(parts.root)), "can't delete the autostart entry");
    // Comes after the stop, since a host still running could be using the display.
    parts.repair_display();
  }
  if (!parts.user_config.empty()) QUILLET_TRY(remove_user_copy(parts));
  // Runs for a per-user copy too, with ours telling whether the service was this program's. An
  // error in a removal above returns before it.
  parts.quit_others(ours);
  return {};
}

base::Result<void> set_service_autostart(const InstallParts& parts, bool on) {
  if (!path_exists(unit_file_path(parts.root))) return base::fail("the Quillet service isn't installed");
  // The unit changes first; if systemctl fails, the login entry keeps its old state.
  QUILLET_TRY(parts.systemctl({on ? "enable" : "disable", kUnit}), "can't change the service's start");
  const auto entry = machine_autostart_path(parts.root);
  if (!on) return with_context(remove_file(entry), "can't delete the autostart entry");
  // Needed only for writing an entry, so switching off works even when the program's path can't be
  // found.
  const auto program = QUILLET_TRY(program_of(parts));
  return with_context(write_autostart_entry(entry, program), "can't write the autostart entry");
}

}  // namespace quillet::service
