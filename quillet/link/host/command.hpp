// The local user's commands to the running host link. The numbers are also
// what a session puts in the Bye it sends its controller on such a command,
// so they are wire values.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quillet::link::host {

enum class HostCommand : std::uint8_t {
  // A new secret from the server (old reconnect tokens become void) and
  // every session ends.
  KickAll = 0,
  // A new pairing code, no paired controllers, every session ends, and the
  // control code is given up for a new one.
  NewCode = 1,
};

[[nodiscard]] constexpr std::string_view command_name(HostCommand c) {
  return c == HostCommand::KickAll ? "KickAll" : "NewCode";
}

}  // namespace quillet::link::host

template <>
struct fmt::formatter<quillet::link::host::HostCommand> : fmt::formatter<std::string_view> {
  auto format(quillet::link::host::HostCommand c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillet::link::host::command_name(c), ctx);
  }
};
