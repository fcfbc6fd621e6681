// The video lanes' merge counts, sent to the host every 500 ms for its rate
// control. Idle until the session shows video.
#pragma once

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"

namespace quillet::link::controller {

// Never ends the session.
[[nodiscard]] base::Awaitable<base::Result<void>> video_reports(const SessionContext& ctx);

}  // namespace quillet::link::controller
