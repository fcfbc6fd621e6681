// Starting the desktop application at sign-in: an XDG autostart entry for
// every user (the all-users installation's) or for this user (a per-user
// copy's). A desktop whose user switched the entry off marks it with
// Hidden=true or X-GNOME-Autostart-enabled=false; rewriting the entry keeps
// that mark, and only turning autostart on through the program removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::service {

// <root>/etc/xdg/autostart/quillet.desktop
[[nodiscard]] std::filesystem::path machine_autostart_path(const std::filesystem::path& root);
// <user config>/autostart/quillet.desktop
[[nodiscard]] std::filesystem::path user_autostart_path(const std::filesystem::path& user_config);
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
[[nodiscard]] base::Result<std::filesystem::path> user_config_dir();

// `text` as one argument of a desktop entry's Exec= value, written as the
// value's own escapes need it.
[[nodiscard]] base::Result<std::string> desktop_exec_argument(std::string_view text);
// The entry that starts `program` with no arguments.
[[nodiscard]] base::Result<std::string> autostart_entry_text(const std::filesystem::path& program);
// The arguments of an entry's Exec=, unescaped and unquoted.
[[nodiscard]] base::Result<std::vector<std::string>> entry_command(std::string_view entry);
// Whether the user switched the entry off.
[[nodiscard]] bool entry_switched_off(std::string_view entry);

// Writes the entry for `program`, keeping a switch-off the old one had.
[[nodiscard]] base::Result<void> write_autostart_entry(const std::filesystem::path& path,
                                                       const std::filesystem::path& program);
// Deletes an entry, or another file of an installation; a missing one is
// fine.
[[nodiscard]] base::Result<void> remove_file(const std::filesystem::path& path);
// Drops the entry's switch-off; a missing entry is fine.
[[nodiscard]] base::Result<void> switch_entry_on(const std::filesystem::path& path);

}  // namespace quillet::service
