// The body of the all-users host service, run when systemd starts the
// program with --service: it keeps one host in seat0's active X11 session,
// as that session's user, until SIGTERM or SIGINT.
#pragma once

#include "quillet/base/error.hpp"

namespace quillet::service {

// SIGTERM and SIGINT must be blocked before any thread starts (the caller
// blocks them first thing); the main thread takes them once their handler is
// in place. SIGHUP is ignored. Fails only when the service can't start; then
// nothing was reported to systemd.
[[nodiscard]] base::Result<void> service_main();

// Tells systemd "STOPPING=1" on each SIGTERM or SIGINT, and wakes `stop`
// (an eventfd) for each.
[[nodiscard]] base::Result<void> watch_stop_signals(int stop);

}  // namespace quillet::service
