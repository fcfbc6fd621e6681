/*
 * Runs one loop for the session: at each tick it takes every video lane's counts, adds them to the
 * shared statistics and sends the host one datagram per lane that had frames.
 */
#include "quillet/link/controller/video_reports.hpp"

#include "quillet/link/controller/ticker.hpp"

namespace quillet::link::controller {

void send_video_reports(const SessionContext& ctx) {
  for (std::size_t i = 0; i < ctx.video_stats.size(); ++i) {
    const auto counts = ctx.video_stats[i]->take();
    if (counts.frames == 0) continue;
    {
      // The inner scope releases the statistics mutex before the datagram is sent, so it guards
      // only the two additions.
      std::lock_guard lock(ctx.stats->mutex);
      ctx.stats->report_frames += counts.frames;
      ctx.stats->report_stalled += counts.stalled;
    }
    paths::send_controller_datagram(
        *ctx.session, *ctx.sealer,
        proto::ControllerDatagram{proto::ControllerDatagram::Report{proto::VideoReport{counts.frames, counts.stalled},
                                                                    static_cast<std::uint8_t>(i)}});
  }
}

base::Awaitable<base::Result<void>> video_reports(const SessionContext& ctx) {
  Ticker ticker(*ctx.clock, kReportPeriod);
  for (;;) {
    co_await ticker.tick();
    send_video_reports(ctx);
  }
}

}  // namespace quillet::link::controller
