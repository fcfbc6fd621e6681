// The session's statistics tick, once a second: the console's stats event,
// the host's silence check, the Ping that measures the round trip (and keeps
// the host's own liveness check satisfied), and the newest acknowledgement
// of every video stream once more, in case all its repeats were lost.
#pragma once

#include <chrono>

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"
#include "quillet/link/console/session_event.hpp"

namespace quillet::link::controller {

inline constexpr base::Duration kStatsPeriod = std::chrono::seconds(1);
// Longer than this without a word from the host ends the session.
inline constexpr base::Duration kHostSilence = std::chrono::seconds(20);

// One tick's figures from the statistics, `elapsed` seconds after the last
// tick; resets the per-tick counts and moves the smoothed stall percentage.
[[nodiscard]] console::StatsFigures take_stats(SessionStats& stats, float elapsed);

// Ends only with HostUnresponsive, or Failed("the console was closed") when
// the console refuses the stats event.
[[nodiscard]] base::Awaitable<base::Result<void>> statistics_tick(const SessionContext& ctx);

}  // namespace quillet::link::controller
