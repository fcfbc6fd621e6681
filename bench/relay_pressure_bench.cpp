// The relay past its memory bound, in a process of its own (or the program
// named by QUILLET_RELAY_BIN, to compare another build of it):
//
// BM_CopyBesideMemoryPressure: QUILLET_PRESSURE_IDLE_PREFIXES controllers
// (default 1,000), each from a /24 of its own, connect and stay idle. One
// address (127.0.9.1) then holds QUILLET_PRESSURE_PAIRS host/controller pairs
// (default 16): each host keeps 96 lanes of 64 KiB open toward its controller,
// which takes a KiB of each and no more, and opens a new lane for each the
// relay cuts or refuses, so that the relay holds its bound
// (QUILLET_PRESSURE_RELAY_MIB, default 32 MiB, lowered from 1 GiB so that a
// few dozen connections reach it). Beside them, from another /24, an honest
// copy: 48 files of 256 KiB, 16 at once, toward a reader on a slow link that
// takes each at 100 KB/s. Reported: files whole, the copy's lanes the relay
// refused or cut, the attacker's lanes it stopped, idle controllers
// connected, and the relay's resident memory at its peak.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/relay_child.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

using namespace bench::relay_child;

// Windows of a controller that takes a KiB of each lane and no more.
quic::TransportConfig grabby_transport() {
  quic::TransportConfig t;
  t.stream_receive_window = 1024;
  t.receive_window = 64 << 20;
  t.max_remote_uni_streams = 1024;
  return t;
}

// A reader on a slow link: the relay holds what it hasn't taken yet.
quic::TransportConfig slow_link() {
  quic::TransportConfig t;
  t.stream_receive_window = 16 * 1024;
  t.receive_window = 512 * 1024;  // room in it for each file's window
  return t;
}

// Keeps `open` lanes of `size` bytes open on `host` toward the session's
// controller, never finished, a new one for each the relay stops.
asio::awaitable<void> flood(Peer& host, std::uint64_t sid, std::size_t size, std::size_t open,
                            std::atomic<std::uint64_t>& stopped, const std::atomic<bool>& stop) {
  auto ex = co_await asio::this_coro::executor;
  const auto header = proto::encode_lane_header(sid, proto::LaneKind::video(0));
  Bytes lane(header.begin(), header.end());
  lane.resize(lane.size() + size, 0x5A);
  std::size_t open_now = 0;
  base::TaskGroup held(ex);
  while (!stop) {
    co_await sleep(2ms);
    if (open_now >= open) continue;
    auto out = co_await host.connection.open_uni();
    if (!out) break;
    ++open_now;
    held.spawn([&, s = std::move(*out)]() mutable -> asio::awaitable<void> {
      (void)co_await s.write(lane);
      auto done = co_await s.done();  // never finished: only a stop or reset ends it
      if (!done && done.error().has<quic::StreamStopped>()) ++stopped;
      --open_now;
    });
  }
  co_await held.close();
}

// Takes every lane the relay opens to `conn`, as a peer's stack does, until
// the relay resets it.
asio::awaitable<void> take_lanes(quic::Connection& conn) {
  auto ex = co_await asio::this_coro::executor;
  base::TaskGroup taken(ex);
  for (;;) {
    auto in = co_await conn.accept_uni();
    if (!in) break;
    taken.spawn([s = std::move(*in)]() mutable -> asio::awaitable<void> { (void)co_await s.reset_code(); });
  }
  co_await taken.close();
}

void BM_CopyBesideMemoryPressure(benchmark::State& state) {
  const std::size_t idle_prefixes = env_count("QUILLET_PRESSURE_IDLE_PREFIXES", 1000);
  const std::size_t pairs = env_count("QUILLET_PRESSURE_PAIRS", 16);
  const std::uint64_t bound = env_count("QUILLET_PRESSURE_RELAY_MIB", 32) << 20;
  if (!open_files_allowed(idle_prefixes + 2 * pairs + 100)) {
    state.SkipWithError("too few open files allowed");
    return;
  }
  double whole = 0, refused = 0, attack_stopped = 0, idle = 0, rss_peak = 0, seconds = 0;
  for (auto _ : state) {
    tools::relay::RelayOptions options;
    options.memory.in_all = bound;
    RelayChild relay(options, build_from_env({"--relay-memory", std::to_string(bound)}));
    run_against(state, relay, [&](asio::any_io_executor ex, quic::udp::endpoint to) -> asio::awaitable<void> {
      // The idle prefixes, 32 joining at once.
      std::vector<std::optional<Peer>> idlers(idle_prefixes);
      std::size_t next = 0;
      auto joiner = [&]() -> asio::awaitable<void> {
        while (next < idle_prefixes) {
          const std::size_t i = next++;
          const auto from = fmt::format("127.{}.{}.1", 60 + i / 200, i % 200);
          for (int attempt = 0; attempt < 5 && !idlers[i]; ++attempt) {
            idlers[i] = co_await join(endpoint_at(ex, from), to, proto::PeerRole::Controller, std::nullopt, 20s);
          }
        }
      };
      {
        std::vector<base::TaskHandle> joiners;
        for (int j = 0; j < 32; ++j) joiners.push_back(base::spawn(ex, joiner()));
        for (auto& j : joiners) co_await j.wait();
      }
      for (auto& p : idlers) idle += p ? 1 : 0;

      // One address keeps the relay past its bound.
      std::vector<Pair> attackers;
      for (std::size_t i = 0; i < pairs; ++i) {
        if (auto p = co_await pair_up(ex, to, "127.0.9.1", "127.0.9.1", grabby_transport())) {
          attackers.push_back(std::move(*p));
        }
      }
      std::atomic<std::uint64_t> stopped{0};
      std::atomic<bool> stop{false};
      base::TaskGroup attack(ex);
      for (auto& a : attackers) {
        attack.spawn(take_lanes(a.controller->connection));
        attack.spawn(flood(*a.host, a.session_id, 64 * 1024, 96, stopped, stop));
      }
      for (int i = 0; i < 600 && stopped < 50; ++i) co_await sleep(100ms);

      const auto t0 = Clock::now();
      const auto stopped0 = stopped.load();
      auto honest = co_await pair_up(ex, to, "127.30.0.1", "127.31.0.1", slow_link());
      if (honest) {
        auto outcome = co_await copy(*honest->host, *honest->controller, honest->session_id);
        whole = static_cast<double>(outcome.whole);
        refused = static_cast<double>(outcome.refused);
      }
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      attack_stopped = static_cast<double>(stopped - stopped0);
      rss_peak = relay.resident_mib("VmHWM");
      stop = true;
      for (auto& a : attackers) {
        a.host->connection.close(0, "");
        a.controller->connection.close(0, "");
      }
      co_await attack.close();
      for (auto& p : idlers) {
        if (p) p->connection.close(0, "");
      }
    });
  }
  state.counters["files_whole"] = whole;
  state.counters["lanes_refused"] = refused;
  state.counters["attack_lanes_stopped"] = attack_stopped;
  state.counters["idle_prefixes"] = idle;
  state.counters["relay_rss_peak_mib"] = rss_peak;
  state.counters["copy_s"] = seconds;
}
BENCHMARK(BM_CopyBesideMemoryPressure)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quillet

BENCHMARK_MAIN();
