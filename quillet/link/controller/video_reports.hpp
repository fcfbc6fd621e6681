// The video lanes' merge counts, sent to the host every 500 ms for its rate
// control, and added to the session's statistics for the stall percentage.
// A lane that took in no frames sends nothing.
#pragma once

#include <chrono>

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"

namespace quillet::link::controller {

inline constexpr base::Duration kReportPeriod = std::chrono::milliseconds(500);

// One round of reports.
void send_video_reports(const SessionContext& ctx);

// Never ends the session.
[[nodiscard]] base::Awaitable<base::Result<void>> video_reports(const SessionContext& ctx);

}  // namespace quillet::link::controller
