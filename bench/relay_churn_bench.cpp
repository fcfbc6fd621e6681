// The relay under churn, in a process of its own (or the program named by
// QUILLET_RELAY_BIN, to compare another build of it):
//
// BM_ChurnBesideHonestUse: one address (127.0.9.1) holds QUILLET_CHURN_CONNECTIONS
// connections (default 600), each keeping QUILLET_CHURN_STREAMS streams
// (default 256, the relay's limit) that never bring a lane's header, each
// reopened as the relay stops it, and each connection made anew as the relay
// closes it and every QUILLET_CHURN_RECONNECT_SECONDS (default 10). Beside it
// from other /24s: 25 fresh checks a second apart (a new controller connects
// and its Connect to a host is answered: counted when within a second of the
// check's start), and an honest copy, 48 files of 256 KiB, 16 at once, each
// read at 100 KB/s. Reported: checks answered within a second, the slowest,
// files whole, streams the relay stopped and connections it took from the
// churner a second, and the relay's CPU over the run.
//
// BM_RelayCpuPerStreamStopped and BM_RelayCpuPerConnectionClosed: the relay's
// CPU time per stream it stops at once (a header naming no session) and per
// connection made and closed (a handshake, a hello, a close), its pacing
// lifted so that only its own work counts.
//
// BM_OfficeBehindOneAddressBackAfterARestart, BM_SiteInOnePrefixBackAfterARestart:
// how long hosts behind one address or in one /24 take to come back after a
// restart, simulated against the relay's own pacing and the hosts' back-off.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <queue>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/relay_child.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/relay/backoff.hpp"
#include "tools/relay/churn_pacer.hpp"
#include "tools/relay/handshake_gate.hpp"
#include "tools/relay/server.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

using bench::run_until_done;
using namespace bench::relay_child;

// One address churning streams that bring no header and connections, on a
// thread of its own, until stopped.
class Churner {
 public:
  Churner(quic::udp::endpoint to, std::size_t connections, std::size_t streams, base::Duration reconnect)
      : to_(to), connections_(connections), streams_(streams), reconnect_(reconnect) {
    thread_ = std::thread([this] {
      run_until_done(io_, [this]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 16; ++i) endpoints_.push_back(endpoint_at(ex, "127.0.9.1"));
        base::TaskGroup group(ex);
        for (std::size_t i = 0; i < connections_; ++i) group.spawn(one(i));
        while (!stop_) co_await sleep(50ms);
        co_await group.close();
        endpoints_.clear();
      });
    });
  }
  Churner(const Churner&) = delete;
  Churner& operator=(const Churner&) = delete;
  ~Churner() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<std::uint64_t> stopped{0}, connected{0};

 private:
  asio::awaitable<void> one(std::size_t i) {
    while (!stop_) {
      auto p = co_await join(endpoints_[i % endpoints_.size()], to_, proto::PeerRole::Controller, std::nullopt, 5s);
      if (!p) {
        co_await sleep(200ms);  // a client's back-off
        continue;
      }
      ++connected;
      const auto until = Clock::now() + reconnect_;
      auto ex = co_await asio::this_coro::executor;
      base::TaskGroup streams(ex);
      for (std::size_t s = 0; s < streams_; ++s) streams.spawn(stream(p->connection, until));
      while (!stop_ && Clock::now() < until) {
        co_await sleep(100ms);
        if (auto closed = co_await p->connection.close_error(); closed) break;
      }
      co_await streams.close();
      p->connection.close(0, "");
    }
  }
  asio::awaitable<void> stream(quic::Connection conn, Clock::time_point until) {
    const Bytes partial{0x01};
    while (!stop_ && Clock::now() < until) {
      auto out = co_await conn.open_uni();
      if (!out) co_return;
      if (!co_await out->write(partial)) co_return;
      auto done = co_await out->done();
      if (!done && done.error().has<quic::StreamStopped>()) {
        ++stopped;
      } else {
        co_return;
      }
    }
  }
  quic::udp::endpoint to_;
  std::size_t connections_, streams_;
  base::Duration reconnect_;
  std::atomic<bool> stop_{false};
  asio::io_context io_;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::thread thread_;
};

void BM_ChurnBesideHonestUse(benchmark::State& state) {
  const std::size_t connections = env_count("QUILLET_CHURN_CONNECTIONS", 600);
  const std::size_t streams = env_count("QUILLET_CHURN_STREAMS", 256);
  const auto reconnect = std::chrono::seconds(env_count("QUILLET_CHURN_RECONNECT_SECONDS", 10));
  constexpr std::size_t kChecks = 25;
  if (!open_files_allowed(200)) {
    state.SkipWithError("too few open files allowed");
    return;
  }
  double within = 0, slowest_ms = 0, files = 0, stopped_per_s = 0, connected_per_s = 0, cpu = 0, seconds = 0;
  for (auto _ : state) {
    RelayChild relay({}, build_from_env());
    run_against(state, relay, [&](asio::any_io_executor ex, quic::udp::endpoint to) -> asio::awaitable<void> {
      auto pair = co_await pair_up(ex, to, "127.30.0.1", "127.31.0.1");
      if (!pair) co_return;

      Churner churner(to, connections, streams, reconnect);
      co_await sleep(5s);  // the churn under way
      const double cpu0 = relay.cpu_seconds();
      const auto t0 = Clock::now();
      const auto stopped0 = churner.stopped.load(), connected0 = churner.connected.load();
      std::size_t whole = 0;
      auto copying = base::spawn(ex, [&]() -> asio::awaitable<void> {
        whole = (co_await copy(*pair->host, *pair->controller, pair->session_id)).whole;
      });
      for (std::size_t i = 0; i < kChecks; ++i) {
        const auto start = Clock::now();
        auto ctl = co_await join(endpoint_at(ex, fmt::format("127.40.{}.1", i)), to, proto::PeerRole::Controller,
                                 std::nullopt, 5s);
        bool answered = false;
        if (ctl) {
          proto::ServerRequest ask{proto::ServerRequest::Connect{1, pair->code, std::nullopt, Bytes{1}}};
          answered = co_await link::relay::write_frame(ctl->send, ask) &&
                     co_await next_of<proto::ServerMsg::ConnectResult>(*ctl, 5s);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        slowest_ms = std::max(slowest_ms, answered ? ms : 5000.0);
        if (answered && ms <= 1000) ++within;
        if (ctl) ctl->connection.close(0, "");
        if (Clock::now() < start + 1s) co_await sleep(start + 1s - Clock::now());
      }
      co_await copying.wait();
      files = static_cast<double>(whole);
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu = (relay.cpu_seconds() - cpu0) / seconds;
      stopped_per_s = static_cast<double>(churner.stopped - stopped0) / seconds;
      connected_per_s = static_cast<double>(churner.connected - connected0) / seconds;
    });
  }
  state.counters["checks_within_1s"] = within;
  state.counters["slowest_check_ms"] = slowest_ms;
  state.counters["files_whole"] = files;
  state.counters["churn_stops_per_s"] = stopped_per_s;
  state.counters["churn_connects_per_s"] = connected_per_s;
  state.counters["relay_cpu_share"] = cpu;
  state.counters["run_s"] = seconds;
}
BENCHMARK(BM_ChurnBesideHonestUse)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The relay's options with its pacing lifted.
tools::relay::RelayOptions unpaced() {
  tools::relay::RelayOptions o;
  o.churn.streams_per_network = o.churn.streams_per_prefix = {1e9, 1e9};
  o.churn.connections_per_network = o.churn.connections_per_prefix = {1e9, 1e9};
  o.handshakes.unproven = o.handshakes.unproven_per_network = {1e9, 1e9};
  return o;
}

// The relay's CPU microseconds per unit of its work, the relay unpaced in a
// process of its own: `ready(ex, to)` gets what the work goes from, then
// `unit(it, to)` runs from `units.at_once` tasks at once, each taking the
// next of `units.count` until all are taken; those it says the relay did
// count.
struct Units {
  std::size_t count;
  int at_once;
};
template <class Ready, class Unit>
double relay_cpu_us_per(benchmark::State& state, Units units, Ready ready, Unit unit, base::Duration settle = {}) {
  RelayChild relay(unpaced(), build_from_env());
  double per_unit_us = 0;
  run_against(state, relay, [&](asio::any_io_executor ex, quic::udp::endpoint to) -> asio::awaitable<void> {
    auto from = co_await ready(ex, to);
    if (!from) co_return;
    const double cpu0 = relay.cpu_seconds();
    std::size_t next = 0, done = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (next < units.count) {
        ++next;
        if (co_await unit(from, to)) ++done;
      }
    };
    std::vector<base::TaskHandle> all;
    for (int i = 0; i < units.at_once; ++i) all.push_back(base::spawn(ex, worker()));
    for (auto& w : all) co_await w.wait();
    if (settle > base::Duration{}) co_await sleep(settle);
    per_unit_us = (relay.cpu_seconds() - cpu0) * 1e6 / static_cast<double>(std::max<std::size_t>(done, 1));
  });
  return per_unit_us;
}

// Streams whose header names no session, 64 at once on one connection,
// each stopped by the relay at once and replaced: the relay's CPU per stop.
void BM_RelayCpuPerStreamStopped(benchmark::State& state) {
  double per_stop_us = 0;
  for (auto _ : state) {
    per_stop_us = relay_cpu_us_per(
        state, {20'000, 64},
        [](asio::any_io_executor ex, quic::udp::endpoint to) {
          return join(endpoint_at(ex, "127.0.9.2"), to, proto::PeerRole::Controller);
        },
        [](std::optional<Peer>& p, quic::udp::endpoint) -> asio::awaitable<bool> {
          const auto header = proto::encode_lane_header(12345, proto::LaneKind::bulk());
          auto out = co_await p->connection.open_uni();
          if (!out || !co_await out->write(Bytes(header.begin(), header.end()))) co_return false;
          co_return !co_await out->done();
        });
  }
  state.counters["relay_cpu_per_stop_us"] = per_stop_us;
}
BENCHMARK(BM_RelayCpuPerStreamStopped)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Connections made, each with its hello answered, and closed, 16 at once
// from one address: the relay's CPU per connection.
void BM_RelayCpuPerConnectionClosed(benchmark::State& state) {
  double per_conn_us = 0;
  for (auto _ : state) {
    per_conn_us = relay_cpu_us_per(
        state, {2'000, 16},
        [](asio::any_io_executor ex, quic::udp::endpoint) -> asio::awaitable<std::shared_ptr<quic::Endpoint>> {
          co_return endpoint_at(ex, "127.0.9.3");
        },
        [](std::shared_ptr<quic::Endpoint>& ep, quic::udp::endpoint to) -> asio::awaitable<bool> {
          auto p = co_await join(ep, to, proto::PeerRole::Controller);
          if (p) p->connection.close(0, "");
          co_return p.has_value();
        },
        500ms);  // the last closes
  }
  state.counters["relay_cpu_per_connection_us"] = per_conn_us;
}
BENCHMARK(BM_RelayCpuPerConnectionClosed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Hosts coming back all at once after the relay restarts, on a clock of
// the simulation's own: the relay's handshake gate and reconnect pacing at
// their defaults, each host retrying after the relay link's back-off (0.5 s
// doubling to 10 s, a quarter more at random). Reported: seconds until the
// last is connected, until half are, and the attempts refused. The argument
// gives the hosts; `one_address` puts them behind one address, else they are
// spread over the 250 addresses of one /24.
void office_back_after_a_restart(benchmark::State& state, bool one_address) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  double last_s = 0, half_s = 0, refused = 0;
  for (auto _ : state) {
    const base::TimePoint start{};
    tools::relay::HandshakeGate gate({}, start);
    tools::relay::ChurnPacer pacer;
    base::SeededRandom random(7);
    std::vector<link::relay::ServerLinkBackoff> backoffs(hosts);
    // (when it tries, which host): a restart ended every host's long cycle.
    std::priority_queue<std::pair<base::TimePoint, std::size_t>, std::vector<std::pair<base::TimePoint, std::size_t>>,
                        std::greater<>>
        attempts;
    for (std::size_t h = 0; h < hosts; ++h) attempts.emplace(start + backoffs[h].next(1h, false, random), h);
    std::size_t back = 0, refusals = 0;
    while (!attempts.empty()) {
      const auto [now, h] = attempts.top();
      attempts.pop();
      const auto address = asio::ip::make_address(
          one_address ? std::string("198.51.100.7") : fmt::format("198.51.100.{}", h % 250 + 1));
      // A first packet past the gate's rate is answered with a Retry, and
      // the proven one comes back at once.
      const bool taken = gate.go_unproven(address, now) || pacer.admit_connection(address, now);
      if (taken) {
        if (++back == (hosts + 1) / 2) half_s = std::chrono::duration<double>(now - start).count();
        last_s = std::chrono::duration<double>(now - start).count();
        continue;
      }
      ++refusals;
      attempts.emplace(now + backoffs[h].next(0s, false, random), h);
    }
    refused = static_cast<double>(refusals);
  }
  state.counters["all_back_s"] = last_s;
  state.counters["half_back_s"] = half_s;
  state.counters["attempts_refused"] = refused;
}
void BM_OfficeBehindOneAddressBackAfterARestart(benchmark::State& state) { office_back_after_a_restart(state, true); }
BENCHMARK(BM_OfficeBehindOneAddressBackAfterARestart)->Arg(320)->Arg(600)->Arg(2000)->Iterations(1);
void BM_SiteInOnePrefixBackAfterARestart(benchmark::State& state) { office_back_after_a_restart(state, false); }
BENCHMARK(BM_SiteInOnePrefixBackAfterARestart)->Arg(600)->Arg(2000)->Iterations(1);

}  // namespace
}  // namespace quillet

BENCHMARK_MAIN();
