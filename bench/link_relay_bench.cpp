// The relay in process, on a thread of its own: one lane's throughput with
// and without the relay's back-pressure in the same run; and memory under
// lane churn, many short lanes (a header and 1 KiB each) over one connection,
// through the relay and directly between two endpoints. The churn figures are
// the process's resident memory at the start, after the first tenth of the
// lanes (pools warm) and at the end: a leak per stream shows as growth
// between the last two.
//
// QUILLET_CHURN_LANES sets the number of churned lanes (default 1,000,000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/lane_header.hpp"
#include "tools/relay/server.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bench::run_until_done;

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

std::size_t lane_count() {
  const char* v = std::getenv("QUILLET_CHURN_LANES");
  return v ? std::strtoull(v, nullptr, 10) : 1'000'000;
}

// Sends `count` lanes from `from` and reads them all at `to`, noting the
// resident memory after the first tenth.
asio::awaitable<void> churn(link::quic::Connection& from, link::quic::Connection& to, std::uint64_t sid,
                            std::size_t count, double& rss_warm) {
  auto send = [&]() -> asio::awaitable<void> {
    const auto header = proto::encode_lane_header(sid, proto::LaneKind::bulk());
    Bytes lane(header.begin(), header.end());
    lane.resize(lane.size() + 1024, 0x5a);
    for (std::size_t i = 0; i < count; ++i) {
      auto s = co_await from.open_uni();
      if (!s) throw std::runtime_error(s.error().chain_text());
      if (!co_await s->write(lane)) throw std::runtime_error("lane write failed");
      s->finish();
    }
  };
  auto receive = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < count; ++i) {
      auto in = co_await to.accept_uni();
      if (!in) throw std::runtime_error(in.error().chain_text());
      auto all = co_await in->read_to_end(4096);
      if (!all || all->size() != 1024 + proto::kLaneHeaderSize) throw std::runtime_error("lane read failed");
      if (i + 1 == count / 10) rss_warm = rss_mb();
    }
  };
  co_await (send() && receive());
}

void report(benchmark::State& state, double start, double warm, double end, std::size_t lanes, double seconds) {
  state.counters["rss_start_MB"] = start;
  state.counters["rss_tenth_MB"] = warm;
  state.counters["rss_end_MB"] = end;
  state.counters["growth_after_tenth_MB"] = end - warm;
  state.counters["lanes_per_s"] = static_cast<double>(lanes) / seconds;
}

void BM_LaneChurnDirect(benchmark::State& state) {
  const double start = rss_mb();
  asio::io_context io;
  auto loopback = bench::connect_loopback(io);
  auto& client = loopback.client;
  auto& server = loopback.server;
  const std::size_t lanes = lane_count();
  double warm = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> { co_await churn(client, server, 1, lanes, warm); });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report(state, start, warm, rss_mb(), lanes, seconds);
}
BENCHMARK(BM_LaneChurnDirect)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A relay on a thread of its own, and a host and a controller in one
// session through it on the benchmark's thread.
struct RelaySession {
  explicit RelaySession(tools::relay::RelayOptions options = {}) {
    relay_thread = std::thread([this] { relay_io.run(); });
    auto cert = *link::quic::make_self_signed_certificate("quillet-relay");
    relay = *tools::relay::Relay::start(relay_io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                        cert.identity(), options);
    const link::relay::RelayServer server{link::quic::endpoint_text(relay->local_endpoint()), "bench", "Linux",
                                          link::relay::FixedPin{cert.fingerprint}};
    run_until_done(io, [&]() -> asio::awaitable<void> {
      proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
      host.emplace(*co_await link::relay::connect_relay(server, proto::PeerRole::Host, reg));
      ctl.emplace(*co_await link::relay::connect_relay(server, proto::PeerRole::Controller, std::nullopt));
      auto next = [](link::relay::RelayConnection& c) -> asio::awaitable<proto::ServerMsg> {
        Bytes body;
        (void)co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
        co_return std::get<proto::ServerMsg>(*proto::decode_server_msg(body));
      };
      const auto code = std::get<proto::ServerMsg::Registered>((co_await next(*host)).value).code;
      proto::ServerRequest connect{proto::ServerRequest::Connect{1, code, std::nullopt, Bytes{1}}};
      (void)co_await link::relay::write_frame(ctl->control_send, connect);
      sid = std::get<proto::ServerMsg::Incoming>((co_await next(*host)).value).session_id;
      (void)co_await next(*ctl);
    });
  }
  ~RelaySession() {
    host.reset();
    ctl.reset();
    asio::co_spawn(relay_io, relay->close(), asio::use_future).get();
    relay.reset();  // its endpoint stops reading the socket: the runtime runs out of work
    relay_work.reset();
    relay_thread.join();
  }

  asio::io_context io;
  asio::io_context relay_io;
  asio::executor_work_guard<asio::io_context::executor_type> relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread;
  std::unique_ptr<tools::relay::Relay> relay;
  std::optional<link::relay::RelayConnection> host, ctl;
  std::uint64_t sid = 0;
};

// 32 MiB on one lane from the host to the controller; the argument turns
// the relay's back-pressure on (1) or off (0).
void BM_RelayOneLane(benchmark::State& state) {
  tools::relay::RelayOptions options;
  if (state.range(0) == 0) options.lane_unsent = 0;
  RelaySession r(options);
  const Bytes chunk(1 << 20, 0x5a);
  const std::size_t per_iteration = 32 << 20;
  for (auto _ : state) {
    run_until_done(r.io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await r.host->connection.open_uni();
        const auto header = proto::encode_lane_header(r.sid, proto::LaneKind::bulk());
        (void)co_await s->write(header);
        for (std::size_t sent = 0; sent < per_iteration; sent += chunk.size()) (void)co_await s->write(chunk);
        s->finish();
      };
      auto recv = [&]() -> asio::awaitable<void> {
        auto in = co_await r.ctl->connection.accept_uni();
        Bytes buf(1 << 16);
        for (;;) {
          auto n = co_await in->read(buf);
          if (!n || *n == 0) break;
        }
      };
      co_await (send() && recv());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}
BENCHMARK(BM_RelayOneLane)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LaneChurnThroughRelay(benchmark::State& state) {
  const double start = rss_mb();
  RelaySession r;
  const std::size_t lanes = lane_count();
  double warm = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run_until_done(r.io, [&]() -> asio::awaitable<void> {
      co_await churn(r.host->connection, r.ctl->connection, r.sid, lanes, warm);
    });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  report(state, start, warm, rss_mb(), lanes, seconds);
}
BENCHMARK(BM_LaneChurnThroughRelay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quillet
