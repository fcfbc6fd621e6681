// The all-users installation's system files: the service's unit, and the
// polkit rule that lets the users at the machine start and stop it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::service {

inline constexpr const char* kServiceDescription =
    "Quillet remote desktop host: lets this computer be controlled remotely, including the sign-in screen and UAC "
    "prompts.";

// <root>/etc/systemd/system/quillet.service
[[nodiscard]] std::filesystem::path unit_file_path(const std::filesystem::path& root);
// <root>/etc/polkit-1/rules.d/50-quillet.rules
[[nodiscard]] std::filesystem::path polkit_rule_path(const std::filesystem::path& root);

// The unit that runs `program --service` as a notifying service, restarted
// 5 s after a failure and stopped with 15 s for the host to end.
[[nodiscard]] base::Result<std::string> unit_file_text(const std::filesystem::path& program);
// Active users at the machine may start and stop the service.
[[nodiscard]] std::string polkit_rule_text();

// The program file the installed unit runs; none when no unit is installed.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> installed_unit_program(
    const std::filesystem::path& root);

}  // namespace quillet::service
