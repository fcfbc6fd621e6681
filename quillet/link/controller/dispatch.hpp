// The console page's text frames, acted on: each is read as one request, its
// call or command carried out on the connection's controller and sessions,
// and answered when it has an id. Nothing here waits: connects run as tasks
// of the connection and answer later; a session's commands are pushed into
// its queue, which never waits either.
#pragma once

#include <string_view>

#include "quillet/link/controller/record.hpp"

namespace quillet::link::controller {

inline constexpr std::size_t kMaxConnectionTasks = 64;

void dispatch_console_text(ConsoleState& state, std::string_view text);

}  // namespace quillet::link::controller
