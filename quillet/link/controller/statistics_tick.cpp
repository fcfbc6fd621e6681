#include "quillet/link/controller/statistics_tick.hpp"

#include "quillet/link/controller/ticker.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

base::Awaitable<base::Result<void>> statistics_tick(const SessionContext& ctx) {
  base::Clock& clock = *ctx.clock;
  Ticker ticker(clock, kStatsPeriod);
  for (;;) {
    co_await ticker.tick();
    base::TimePoint last_heard;
    {
      std::lock_guard lock(ctx.stats->mutex);
      last_heard = ctx.stats->last_heard;
    }
    if (clock.now() - last_heard > kHostSilence) {
      co_return std::unexpected(proto::Problem::of(proto::Problem::Kind::HostUnresponsive).to_error());
    }
    paths::send_controller_datagram(*ctx.session, *ctx.sealer,
                                    proto::ControllerDatagram{proto::ControllerDatagram::Ping{base::process_micros(clock)}});
  }
}

}  // namespace quillet::link::controller
