// The session's statistics tick, once a second: for now only the host's
// silence check and the Ping, which measures the round trip and keeps the
// host's own liveness check satisfied. The console's stats event and the
// repeat of the newest acknowledgements join it with the statistics.
#pragma once

#include <chrono>

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"

namespace quillet::link::controller {

inline constexpr base::Duration kStatsPeriod = std::chrono::seconds(1);
// Longer than this without a word from the host ends the session.
inline constexpr base::Duration kHostSilence = std::chrono::seconds(20);

// Ends only with HostUnresponsive.
[[nodiscard]] base::Awaitable<base::Result<void>> statistics_tick(const SessionContext& ctx);

}  // namespace quillet::link::controller
