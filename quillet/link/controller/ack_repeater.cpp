#include "quillet/link/controller/ack_repeater.hpp"

#include "quillet/link/controller/idle.hpp"

namespace quillet::link::controller {

base::Awaitable<base::Result<void>> ack_repeater(const SessionContext&) { return idle(); }

}  // namespace quillet::link::controller
