// The repeats of each new video acknowledgement, 30 ms apart. Idle until
// the session shows video.
#pragma once

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"

namespace quillet::link::controller {

// Never ends the session.
[[nodiscard]] base::Awaitable<base::Result<void>> ack_repeater(const SessionContext& ctx);

}  // namespace quillet::link::controller
