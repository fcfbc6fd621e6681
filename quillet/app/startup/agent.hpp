// The host process: the host link of this computer, run until the service
// that started it signals its stop event or ends, or until SIGTERM or SIGINT;
// then an orderly stop.
#pragma once

#include "quillet/app/startup/command_line.hpp"

namespace quillet::startup {

// 1 when another host holds the lock or the parent is already gone; after
// the orderly stop the process ends with 0 without returning, leaving the
// runtime's suspended tasks to the process's end.
[[nodiscard]] int run_agent(const AgentOptions& options);

}  // namespace quillet::startup
