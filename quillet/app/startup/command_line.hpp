// The first argument picks the process's role: the service, the host
// process, or a one-shot mode; anything else leaves it to the desktop
// application.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillet::startup {

enum class Mode { Stop, Agent, Service, Install, Uninstall, InstallUser, InstallVdd, UninstallVdd };

// The mode the first argument names exactly (case included); none for no
// argument or any other text.
[[nodiscard]] std::optional<Mode> mode_of(std::span<const std::string> args);

// Decimal numbers as the service passes them: digits with one optional
// leading "+"; anything else, or more than the type holds, is none.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

// --agent's options, from the arguments after the switch: the first
// occurrence of each counts, and a missing or bad value is none.
struct AgentOptions {
  std::optional<std::uint64_t> stop_event;  // an inherited eventfd
  std::optional<std::uint32_t> parent;      // the service's process id
  std::optional<std::string> session;       // the login session it serves
  std::optional<std::uint32_t> service_fd;  // its channel to the service
};
[[nodiscard]] AgentOptions agent_options(std::span<const std::string> after_switch);

// Set by --agent before anything else; other modules ask it whether they
// run inside the service's host process.
[[nodiscard]] bool running_as_agent();

// Every mode with one line each, as --help prints it.
[[nodiscard]] std::string_view usage_text();

// --help and -h print the usage, --version the version, before any mode
// runs or anything is opened or written: the exit status, or none for any
// other first argument.
[[nodiscard]] std::optional<int> answer_help_or_version(std::span<const std::string> args);

// Runs the mode the arguments (without the program name) pick and returns
// its exit status; none when no mode took the process.
[[nodiscard]] std::optional<int> handle_command_line(std::span<const std::string> args);

}  // namespace quillet::startup
