// The pages' commands. Only the host view's status is answered so far.
#pragma once

#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

[[nodiscard]] CommandHandler command_handler(SharedStatus status);

}  // namespace quillet::shell
