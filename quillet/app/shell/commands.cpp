#include "quillet/app/shell/commands.hpp"

#include <fmt/format.h>

#include "quillet/link/host/status_json.hpp"

namespace quillet::shell {

CommandHandler command_handler(SharedStatus status) {
  return [status = std::move(status)](const Command& command) -> CommandResult {
    if (command.name == "host_status") return link::host::host_status_json(status.borrow().host);
    return std::unexpected(fmt::format("\"unknown command: {}\"", command.name));
  };
}

}  // namespace quillet::shell
