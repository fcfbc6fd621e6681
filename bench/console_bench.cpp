// The console's outgoing side: a video frame through a session's channel and
// the real sink (against the recording channel), and a "stats" event written
// by our writer against the same members built and dumped as ordered JSON.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "quillet/link/console/messages.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/console/testing/recording_console.hpp"

namespace quillet {
namespace {

constexpr std::size_t kPacket = 1200;

// A packet as the receive path hands it over: its buffer has room to grow.
Bytes video_packet() {
  Bytes p(kPacket, 0x42);
  p.reserve(kPacket + 64);
  return p;
}

void BM_VideoFrameToConsole(benchmark::State& state) {
  boost::asio::io_context io;
  auto parts = link::console::make_console_sink(io.get_executor());
  link::console::SinkChannel channel(parts.sink, 1);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes packet = video_packet();
    const std::uint8_t* buffer = packet.data();
    state.ResumeTiming();
    if (!channel.send_media(std::move(packet))) state.SkipWithError("refused");
    auto sent = parts.queue.try_recv();
    if (!sent || sent->frame.binary.data() != buffer) {
      state.SkipWithError("the packet was copied");
      break;
    }
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_VideoFrameToConsole);

void BM_VideoFrameToRecordingChannel(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    link::console::testing::RecordingChannel channel;
    Bytes packet = video_packet();
    state.ResumeTiming();
    benchmark::DoNotOptimize(channel.send_media(std::move(packet)));
  }
}
BENCHMARK(BM_VideoFrameToRecordingChannel);

const link::console::StatsFigures kStats{29.97f, 4123.5f, 12.25f, 1.5f, 0.25f, 1920, 1080, 123456, false};

void BM_StatsEventWriter(benchmark::State& state) {
  const link::console::SessionEvent event{kStats};
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    benchmark::DoNotOptimize(link::console::write_event_message(out, 1, event));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatsEventWriter);

void BM_StatsEventOrderedJson(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json e;
    e["type"] = "stats";
    e["fps"] = kStats.fps;
    e["kbps"] = kStats.kbps;
    e["rttMs"] = *kStats.rtt_ms;
    e["jitterMs"] = *kStats.jitter_ms;
    e["stallPct"] = kStats.stall_pct;
    e["width"] = kStats.width;
    e["height"] = kStats.height;
    e["frames"] = kStats.frames;
    e["direct"] = kStats.direct;
    nlohmann::ordered_json m;
    m["type"] = "event";
    m["ch"] = 1;
    m["event"] = std::move(e);
    benchmark::DoNotOptimize(m.dump());
  }
}
BENCHMARK(BM_StatsEventOrderedJson);

}  // namespace
}  // namespace quillet
