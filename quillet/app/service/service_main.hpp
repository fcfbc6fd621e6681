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

}  // namespace quillet::service
