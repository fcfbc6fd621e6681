// The repeats of each new video acknowledgement: datagrams can be lost, so
// each goes out up to three more times, at least 30 ms apart; a newer one of
// the same stream replaces it and starts the count again.
#pragma once

#include "quillet/base/error.hpp"
#include "quillet/link/controller/session_context.hpp"

namespace quillet::link::controller {

// Never ends the session.
[[nodiscard]] base::Awaitable<base::Result<void>> ack_repeater(const SessionContext& ctx);

}  // namespace quillet::link::controller
