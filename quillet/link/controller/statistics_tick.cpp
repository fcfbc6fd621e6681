/*
 * Turns the shared session statistics into one stats event a period, then pings the host and
 * repeats the latest acknowledgement of each stream. The silence check and take_stats share one
 * hold of the statistics mutex, so counts added later fall into the next tick. The sends come
 * after the lock is released. Host silence or a refused event ends the loop before that tick's
 * ping.
 */
#include "quillet/link/controller/statistics_tick.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "quillet/link/controller/ticker.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {
namespace {

// A smoothed stall percentage below this reads as none, so that it settles
// at exactly 0 once video flows cleanly again.
constexpr float kStallFloor = 0.05f;

}  // namespace

// The caller must hold the statistics mutex, as this both reads and resets the counts.
console::StatsFigures take_stats(SessionStats& s, float elapsed) {
  const std::uint64_t lost = std::uint64_t{s.report_stalled} + s.skipped;
  // Skipped frames may outnumber the reported ones, so the base is at least the loss and the
  // result never passes 100 %. With 10 reported, 5 stalled and 20 skipped, 25 of 25 gives 100.
  const std::uint64_t base = std::max<std::uint64_t>(s.report_frames, lost);
  const float current = base > 0 ? static_cast<float>(lost) * 100.0f / static_cast<float>(base) : 0.0f;
  s.stall_pct = s.stall_pct * 0.5f + current * 0.5f;
  if (s.stall_pct < kStallFloor) s.stall_pct = 0;

  console::StatsFigures f;
  f.fps = static_cast<float>(*std::max_element(s.stream_frames.begin(), s.stream_frames.end())) / elapsed;
  f.kbps = static_cast<float>(s.bytes) * 8.0f / 1000.0f / elapsed;
  f.rtt_ms = s.rtt_ms;
  f.jitter_ms = s.jitter_ms;
  f.stall_pct = s.stall_pct;
  f.width = s.width;
  f.height = s.height;
  f.frames = s.frames;
  f.direct = s.direct;

  s.stream_frames = {};
  s.bytes = 0;
  s.report_frames = 0;
  s.report_stalled = 0;
  s.skipped = 0;
  return f;
}

base::Awaitable<base::Result<void>> statistics_tick(const SessionContext& ctx) {
  base::Clock& clock = *ctx.clock;
  Ticker ticker(clock, kStatsPeriod);
  base::TimePoint previous = clock.now();
  for (;;) {
    co_await ticker.tick();
    const base::TimePoint now = clock.now();
    // The lower bound keeps take_stats from dividing by zero when a tick comes with no time
    // passed.
    const float elapsed = std::max(std::chrono::duration<float>(now - previous).count(), 0.001f);
    previous = now;
    console::StatsFigures figures;
    {
      std::lock_guard lock(ctx.stats->mutex);
      if (now - ctx.stats->last_heard > kHostSilence) {
        co_return std::unexpected(proto::Problem::of(proto::Problem::Kind::HostUnresponsive).to_error());
      }
      figures = take_stats(*ctx.stats, elapsed);
    }
    if (!ctx.console->send_event(console::SessionEvent{figures})) {
      co_return std::unexpected(proto::Problem::failed("the console was closed").to_error());
    }
    paths::send_controller_datagram(*ctx.session, *ctx.sealer,
                                    proto::ControllerDatagram{proto::ControllerDatagram::Ping{base::process_micros(clock)}});
    std::vector<proto::ControllerDatagram::Ack> acks;
    for (const auto& slot : ctx.ack_slots->slots()) {
      if (slot.last_sent) acks.push_back({slot.seq, slot.arrived, slot.stream});
    }
    for (const auto& ack : acks) {
      paths::send_controller_datagram(*ctx.session, *ctx.sealer, proto::ControllerDatagram{ack});
    }
  }
}

}  // namespace quillet::link::controller
