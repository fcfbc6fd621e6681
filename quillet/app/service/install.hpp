// Installing and removing the program: --install for all users (the
// systemd unit, its polkit rule and every user's autostart entry), --install-user
// for this user (the record naming this program file and the user's
// autostart entry) and --uninstall, which removes what belongs to this
// program file. The system files go under the install root, "/" outside
// tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::service {

// What the procedures reach beyond the files; the process's own, or a
// test's.
struct InstallParts {
  std::filesystem::path root;         // where the system files go
  std::filesystem::path user_config;  // this user's config folder
  std::function<base::Result<std::filesystem::path>()> program;
  std::function<base::Result<void>()> ensure_config;
  std::function<bool()> autostart;  // the setting, read once config.toml is there
  // systemctl with these arguments, told the root when it isn't "/".
  std::function<base::Result<void>(const std::vector<std::string>&)> systemctl;
  // systemd's D-Bus: false when no systemd runs.
  std::function<base::Result<bool>()> reload;
  std::function<base::Result<void>()> start_unit;
  std::function<base::Result<void>()> stop_unit_and_wait;
  // What a stopped host may have left on the display.
  std::function<void()> repair_display;
  // Asks the program's other processes to quit and waits for them.
  std::function<void(bool ours)> quit_others;
};

[[nodiscard]] InstallParts process_install_parts();

[[nodiscard]] base::Result<void> install_for_all_users(const InstallParts& parts);
[[nodiscard]] base::Result<void> install_for_this_user(const InstallParts& parts);
[[nodiscard]] base::Result<void> uninstall(const InstallParts& parts);

// The unit is enabled or disabled, and every user's autostart entry follows;
// "the Quillet service isn't installed" without a unit.
[[nodiscard]] base::Result<void> set_service_autostart(const InstallParts& parts, bool on);

// systemctl [--root=ROOT] ARGS…, waited for at most 60 s; its last line is
// the error when it fails.
[[nodiscard]] base::Result<void> run_systemctl(const std::filesystem::path& root, const std::vector<std::string>& args);

}  // namespace quillet::service
