/*
 * Sends repeats of video acknowledgements: waits while none is pending, otherwise pauses one
 * spacing and sends each due one in its own datagram.
 */
#include "quillet/link/controller/ack_repeater.hpp"

namespace quillet::link::controller {

base::Awaitable<base::Result<void>> ack_repeater(const SessionContext& ctx) {
  paths::AckSlots& slots = *ctx.ack_slots;
  for (;;) {
    if (!slots.repeats_pending()) {
      co_await slots.woken();
      // The wake-up alone proves nothing, so the pending state is tested again.
      continue;
    }
    co_await ctx.clock->sleep_for(paths::kAckSpacing);
    for (const auto& ack : slots.take_due_repeats()) {
      paths::send_controller_datagram(*ctx.session, *ctx.sealer, proto::ControllerDatagram{ack});
    }
  }
}

}  // namespace quillet::link::controller
