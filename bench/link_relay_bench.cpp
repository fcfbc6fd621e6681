// The relay in process, on a thread of its own: one lane's throughput with
// and without the relay's back-pressure in the same run; and memory under
// lane churn, many short lanes (a header and 1 KiB each) over one connection,
// through the relay and directly between two endpoints. The churn figures are
// the process's resident memory at the start, after the first tenth of the
// lanes (pools warm) and at the end: a leak per stream shows as growth
// between the last two.
//
// Under peers that flood the relay with requests and never read their
// answers: the Connect round trip of another controller, and the memory a
// soak at the per-address connection limit leaves, against the bound that
// `quillet-relay --help` states; the one-lane and round-trip figures with
// the relay's per-session and control-stream bounds on and off.
//
// One host sending 64 KiB lanes every 100 ms to each of 16 receivers: the
// longest gap between lanes at the one receiver B that reads, while the 15
// others read 512 B of each lane every 300 ms or never read, beside the
// longest gap of any receiver when all 16 read.
//
// The code directory filled to its bounds: its resident memory beside the
// bound the relay states.
//
// The relay at its defaults in a process of its own, filled by many networks
// of a few /24s with 4 connections each: how many it holds, whether hosts and
// controllers from other prefixes are still answered, and its resident
// memory with its connections held.
//
// The relay's memory per idle connection and per open lane, in a process of
// its own; a frame's latency through it at rest; its memory at its bound of
// what lanes hold, with lanes reopened as they are cut.
//
// QUILLET_CHURN_LANES sets the number of churned lanes (default 1,000,000),
// QUILLET_FLOOD_SECONDS the soak's length (default 300), QUILLET_GAP_SECONDS
// that of each run of the 16 receivers (default 20).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "bench/relay_child.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/connect_attempt.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/lane_header.hpp"
#include "tools/relay/code_store.hpp"
#include "tools/relay/server.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bench::relay_child::endpoint_at;
using bench::relay_child::join;
using bench::relay_child::next_of;
using bench::relay_child::open_files_allowed;
using bench::relay_child::Peer;
using bench::relay_child::RelayChild;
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
    fingerprint = cert.fingerprint;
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
  link::quic::Fingerprint fingerprint{};
  std::optional<link::relay::RelayConnection> host, ctl;
  std::uint64_t sid = 0;
};

// The relay's options with its per-session lane budget and control-stream
// bound on or off.
tools::relay::RelayOptions hardened(bool on, tools::relay::RelayOptions o = {}) {
  if (!on) {
    o.lane_budget.lanes = 0;
    o.control_unsent = 0;
  }
  return o;
}

// 32 MiB on one lane from the host to the controller; the arguments turn
// the relay's back-pressure and its lane budget on (1) or off (0).
void BM_RelayOneLane(benchmark::State& state) {
  tools::relay::RelayOptions options = hardened(state.range(1) == 1);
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
BENCHMARK(BM_RelayOneLane)
    ->ArgNames({"backpressure", "hardened"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Peers on a thread of their own that send Connect requests without end and
// never read their answers, each with windows that take almost nothing; a
// dropped one comes back at once.
class Flood {
 public:
  Flood(const tools::relay::Relay& relay, link::quic::Fingerprint fp, std::size_t peers)
      : relay_(relay.local_endpoint()), fp_(fp) {
    for (std::size_t i = 0; i < peers; ++i) done_.push_back(asio::co_spawn(io_, flooder(), asio::use_future));
  }
  ~Flood() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : live_) c.close(0, "");
    }
    for (auto& d : done_) d.get();
  }
  [[nodiscard]] std::size_t dropped() const { return dropped_; }

 private:
  asio::awaitable<void> flooder() {
    auto ex = co_await asio::this_coro::executor;
    Bytes burst;
    for (std::uint32_t i = 0; i < 256; ++i) {
      proto::encode_frame(burst, proto::ServerRequest{proto::ServerRequest::Connect{i, 100000, std::nullopt, Bytes{}}});
    }
    while (!stop_) {
      auto bound = link::quic::bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
      if (!bound) co_return;
      auto endpoint = *link::quic::Endpoint::create(ex, std::make_shared<link::quic::UdpSocket>(ex, std::move(*bound)));
      auto config = link::relay::relay_client_config(fp_, std::make_shared<link::quic::SeenCertificate>(), "relay");
      config.transport.stream_receive_window = 1024;
      config.transport.receive_window = 16 * 1024;
      config.transport.send_window = 64 * 1024;
      auto conn = co_await endpoint->connect(relay_, config);
      if (!conn) continue;  // refused while the relay lets go of the last one
      {
        std::lock_guard lock(mutex_);
        if (stop_) co_return;
        live_.push_back(*conn);
      }
      auto control = co_await conn->open_bi();
      if (!control) continue;
      Bytes hello;
      proto::encode_peer_hello_frame(hello, proto::PeerHello{proto::PROTOCOL_VERSION, proto::PeerRole::Controller,
                                                             "flood", "Linux"});
      if (!co_await control->send.write(hello)) continue;
      while (!stop_ && co_await control->send.write(burst)) {
      }
      if (!stop_) ++dropped_;
      std::lock_guard lock(mutex_);
      std::erase(live_, *conn);
    }
  }

  asio::io_context io_;
  bench::RuntimeThreads thread_{io_, 1};
  link::quic::udp::endpoint relay_;
  link::quic::Fingerprint fp_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> dropped_ = 0;
  std::mutex mutex_;
  std::vector<link::quic::Connection> live_;  // guarded by mutex_
  std::vector<std::future<void>> done_;
};

// A Connect and its answer, for another controller, while 8 peers flood the
// relay; the argument turns the relay's bounds on (1) or off (0). Rates are
// unlimited, so that every flooding request is answered.
void BM_ConnectRoundTripUnderFlood(benchmark::State& state) {
  auto options = hardened(state.range(0) == 1);
  options.limits.connects_per_connection = {1e9, 1e9};
  options.limits.connects_per_address = {1e9, 1e9};
  RelaySession r(options);
  Flood flood(*r.relay, r.fingerprint, 8);
  std::uint32_t req = 100;
  for (auto _ : state) {
    run_until_done(r.io, [&]() -> asio::awaitable<void> {
      proto::ServerRequest connect{proto::ServerRequest::Connect{req++, 100000, std::nullopt, Bytes{1}}};
      (void)co_await link::relay::write_frame(r.ctl->control_send, connect);
      Bytes body;
      (void)co_await link::relay::read_frame(r.ctl->control_recv, body, proto::kServerFrameLimit);
    });
  }
  state.counters["flooders_dropped"] = static_cast<double>(flood.dropped());
}
BENCHMARK(BM_ConnectRoundTripUnderFlood)
    ->ArgName("hardened")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(3000);

double flood_seconds() {
  const char* v = std::getenv("QUILLET_FLOOD_SECONDS");
  return v ? std::strtod(v, nullptr) : 300;
}

// Peers that never read, 254 from one address, for
// QUILLET_FLOOD_SECONDS: the process's peak resident memory against the
// bound the relay states for that many connections.
void BM_ControlFloodSoak(benchmark::State& state) {
  const double start = rss_mb();
  tools::relay::RelayOptions options;
  RelaySession r(options);
  const std::size_t peers = 254;  // beside the session's host and controller
  double peak = start;
  std::size_t dropped = 0;
  for (auto _ : state) {
    Flood flood(*r.relay, r.fingerprint, peers);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(flood_seconds());
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peak = std::max(peak, rss_mb());
    }
    dropped = flood.dropped();
  }
  state.counters["rss_start_MB"] = start;
  state.counters["rss_peak_MB"] = peak;
  state.counters["stated_bound_MB"] = static_cast<double>(tools::relay::worst_case_bytes_per_connection(options)) *
                                      static_cast<double>(peers) / (1 << 20);
  state.counters["peers"] = static_cast<double>(peers);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ControlFloodSoak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

double gap_seconds() {
  const char* v = std::getenv("QUILLET_GAP_SECONDS");
  return v ? std::strtod(v, nullptr) : 20;
}

// How the 15 receivers beside B read their lanes.
enum class Others { read = 0, slow = 1, never = 2 };

// One receiver's lanes: each read as it says, the times its lanes ended
// whole.
asio::awaitable<void> receive_lanes(link::quic::Connection conn, Others how, std::vector<double>& ended,
                                    std::chrono::steady_clock::time_point t0, base::GroupSpawner readers) {
  for (;;) {
    auto in = co_await conn.accept_uni();
    if (!in) co_return;
    readers.spawn(
        [](link::quic::RecvStream s, Others how, std::vector<double>& ended,
           std::chrono::steady_clock::time_point t0) -> asio::awaitable<void> {
          if (how == Others::never) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return;
          }
          Bytes buf(how == Others::slow ? 512 : 64 * 1024);
          for (;;) {
            auto n = co_await s.read(buf);
            if (!n) co_return;  // cut by the relay
            if (*n == 0) break;
            if (how == Others::slow) {
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
              co_await t.async_wait(asio::use_awaitable);
            }
          }
          ended.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }(std::move(*in), how, ended, t0),
        "bench lane reader");
  }
}

// A lane of 64 KiB every 100 ms on one session, each written whole before
// the next; a lane the relay cuts is dropped, as the host drops its frame.
// `longest_open` is the longest wait for a stream to open a lane on.
asio::awaitable<void> send_lanes(link::quic::Connection conn, std::uint64_t sid,
                                 std::chrono::steady_clock::time_point until, double& longest_open) {
  auto ex = co_await asio::this_coro::executor;
  const auto header = proto::encode_lane_header(sid, proto::LaneKind::video(0));
  Bytes lane(header.begin(), header.end());
  lane.resize(lane.size() + 64 * 1024, 0x5a);
  asio::steady_timer tick(ex, std::chrono::steady_clock::now());
  while (std::chrono::steady_clock::now() < until) {
    tick.expires_at(std::max(tick.expiry() + std::chrono::milliseconds(100), std::chrono::steady_clock::now()));
    const auto asked = std::chrono::steady_clock::now();
    auto s = co_await conn.open_uni();
    if (!s) co_return;
    longest_open = std::max(longest_open, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    if (co_await s->write(lane)) s->finish();
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// A receiver's relay connection, with the windows of a common QUIC stack's
// defaults (512 KiB a stream, 768 KiB in all, growing only as they are
// read; 100 streams at once), so that one that doesn't read holds back what
// the relay sends it and, once it holds 100 lanes, the lanes themselves.
struct Receiver {
  std::shared_ptr<link::quic::Endpoint> endpoint;
  link::quic::Connection connection;
  link::quic::SendStream control_send;
  link::quic::RecvStream control_recv;
};

asio::awaitable<Receiver> connect_receiver(link::quic::udp::endpoint relay, link::quic::Fingerprint fp) {
  auto ex = co_await asio::this_coro::executor;
  Receiver r;
  auto bound = *link::quic::bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
  r.endpoint = *link::quic::Endpoint::create(ex, std::make_shared<link::quic::UdpSocket>(ex, std::move(bound)));
  auto config = link::relay::relay_client_config(fp, std::make_shared<link::quic::SeenCertificate>(), "relay");
  config.transport.stream_receive_window = 512 * 1024;
  config.transport.stream_receive_window_max = 6 << 20;
  config.transport.receive_window = 768 * 1024;
  config.transport.receive_window_max = 15 << 20;
  config.transport.max_remote_uni_streams = 100;
  auto conn = co_await r.endpoint->connect(relay, config);
  if (!conn) throw std::runtime_error(conn.error().chain_text());
  r.connection = std::move(*conn);
  auto control = co_await r.connection.open_bi();
  if (!control) throw std::runtime_error("no control stream");
  r.control_send = std::move(control->send);
  r.control_recv = std::move(control->recv);
  Bytes hello;
  proto::encode_peer_hello_frame(hello,
                                 proto::PeerHello{proto::PROTOCOL_VERSION, proto::PeerRole::Controller, "bench", "Linux"});
  (void)co_await r.control_send.write(hello);
  Bytes body;
  (void)co_await link::relay::read_frame(r.control_recv, body, proto::kServerFrameLimit);  // ServerHello
  co_return r;
}

// The longest time without a whole lane at a receiver, from the first
// second on (connections warm) to the end.
double longest_gap(std::vector<double> ended, double end) {
  std::sort(ended.begin(), ended.end());
  double last = 1.0, longest = 0;
  for (double t : ended) {
    if (t < last) continue;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, end - last);
}

// The relay on a thread of its own, a host and 16 receivers each in a
// session with it on the benchmark's thread. The argument says how the 15
// receivers beside B read: all read (0), 512 B of each lane every 300 ms
// (1), never (2). Reported: B's longest gap between lanes (with all reading,
// the longest of any receiver too), the lanes B took, the longest the host
// waited for a stream to send one of B's lanes on (streams the relay still
// holds for the others' lanes count against the host's), and the lanes of
// the others not taken whole.
void BM_SlowReadersBesideOneReader(benchmark::State& state) {
  const auto how = static_cast<Others>(state.range(0));
  tools::relay::RelayOptions options;
  options.limits.sessions_per_controller = 16;  // all from one address here
  asio::io_context relay_io;
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  auto cert = *link::quic::make_self_signed_certificate("quillet-relay");
  auto relay = *tools::relay::Relay::start(relay_io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                           cert.identity(), options);
  const link::relay::RelayServer server{link::quic::endpoint_text(relay->local_endpoint()), "bench", "Linux",
                                        link::relay::FixedPin{cert.fingerprint}};
  asio::io_context io;
  constexpr std::size_t kReceivers = 16;
  std::vector<std::vector<double>> ended(kReceivers);
  double b_gap = 0, fair_gap = 0, b_lanes = 0, others_cut = 0, b_open = 0;
  for (auto _ : state) {
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto next = [](auto& c) -> asio::awaitable<proto::ServerMsg> {
        Bytes body;
        (void)co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
        co_return std::get<proto::ServerMsg>(*proto::decode_server_msg(body));
      };
      proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
      auto host = *co_await link::relay::connect_relay(server, proto::PeerRole::Host, reg);
      const auto code = std::get<proto::ServerMsg::Registered>((co_await next(host)).value).code;
      std::vector<Receiver> receivers;
      std::vector<std::uint64_t> sids;
      for (std::size_t i = 0; i < kReceivers; ++i) {
        receivers.push_back(co_await connect_receiver(relay->local_endpoint(), cert.fingerprint));
        proto::ServerRequest connect{proto::ServerRequest::Connect{1, code, std::nullopt, Bytes{1}}};
        (void)co_await link::relay::write_frame(receivers.back().control_send, connect);
        auto result = std::get<proto::ServerMsg::ConnectResult>((co_await next(receivers.back())).value);
        if (!result.grant) throw std::runtime_error("no session");
        sids.push_back(result.grant->session_id);
        (void)co_await next(host);  // Incoming
      }
      base::TaskGroup tasks(ex);
      const auto t0 = std::chrono::steady_clock::now();
      const double seconds = gap_seconds();
      const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
      for (std::size_t i = 0; i < kReceivers; ++i) {
        ended[i].clear();
        tasks.spawn(receive_lanes(receivers[i].connection, i == 0 ? Others::read : how, ended[i], t0, tasks.spawner()),
                    "bench receiver");
      }
      std::vector<double> longest_open(kReceivers, 0.0);
      std::vector<base::TaskHandle> senders;
      for (std::size_t i = 0; i < kReceivers; ++i) {
        senders.push_back(base::spawn(ex, send_lanes(host.connection, sids[i], until, longest_open[i]), "bench sender"));
      }
      for (auto& s : senders) co_await s.wait();
      const double end = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      b_gap = longest_gap(ended[0], end);
      b_open = longest_open[0];
      b_lanes = static_cast<double>(ended[0].size());
      fair_gap = 0;
      for (const auto& e : ended) fair_gap = std::max(fair_gap, longest_gap(e, end));
      others_cut = 0;
      for (std::size_t i = 1; i < kReceivers; ++i) {
        others_cut += seconds * 10 - static_cast<double>(ended[i].size());
      }
      for (auto& r : receivers) r.connection.close(0, "");
      host.connection.close(0, "");
      co_await tasks.close();
    });
  }
  state.counters["B_longest_gap_ms"] = b_gap * 1000;
  state.counters["B_lanes"] = b_lanes;
  state.counters["B_longest_stream_wait_ms"] = b_open * 1000;
  if (how == Others::read) state.counters["any_longest_gap_ms"] = fair_gap * 1000;
  if (how != Others::read) state.counters["others_lanes_not_taken"] = others_cut;
  asio::co_spawn(relay_io, relay->close(), asio::use_future).get();
  relay.reset();
  relay_work.reset();
  relay_thread.join();
}
BENCHMARK(BM_SlowReadersBesideOneReader)
    ->ArgName("others")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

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

// The relay's code directory filled to its bounds at the defaults: every
// code it keeps (--max-kept-codes), each for a network of its own (the most
// memory a code can cost), the networks spread over as many prefixes as
// --max-codes-per-prefix asks, and a code kept only while connected for
// each connection the relay takes. Its resident memory against the bound
// that `quillet-relay --help` states.
void BM_DirectoryAtItsBounds(benchmark::State& state) {
  const tools::relay::RelayOptions options;
  const auto& limits = options.limits;
  double start = 0, end = 0;
  std::size_t codes = 0, short_holds = 0;
  for (auto _ : state) {
    start = rss_mb();
    base::SeededRandom random{1};
    tools::relay::Directory dir(random, limits);
    const base::TimePoint now{};
    tools::relay::ConnId next = 1;
    auto network = [&](std::size_t i) {
      // The i-th /64, codes_per_prefix of them to each /48.
      const std::size_t prefix = i / limits.codes_per_prefix, sub = i % limits.codes_per_prefix;
      return fmt::format("2001:db8:{:x}:{:x}::1", prefix + 1, sub);
    };
    for (std::size_t i = 0; i < limits.codes_in_all; ++i) {
      const auto conn = next++;
      dir.hello(conn, {"desk", "Debian", proto::PeerRole::Host, asio::ip::make_address(network(i))}, now);
      (void)dir.register_host(conn, std::nullopt, true, false, now);
      dir.disconnected(conn, now);
    }
    // The relay full: short holds, each from a prefix of its own, that
    // their hosts left.
    for (std::size_t i = 0; i < limits.short_holds; ++i) {
      const auto conn = next++;
      const auto from = fmt::format("2001:db9:{:x}::1", i);
      dir.hello(conn, {"desk", "Debian", proto::PeerRole::Host, asio::ip::make_address(from)}, now);
      (void)dir.register_host(conn, std::nullopt, true, false, now);
      dir.disconnected(conn, now);
    }
    // The short holds full: codes kept only while connected.
    for (std::size_t i = 0; i < options.connections.in_all; ++i) {
      const auto conn = next++;
      dir.hello(conn, {"desk", "Debian", proto::PeerRole::Host, asio::ip::make_address(network(i))}, now);
      (void)dir.register_host(conn, std::nullopt, true, false, now);
    }
    end = rss_mb();
    codes = dir.code_count();
    short_holds = dir.short_hold_count();
  }
  state.counters["codes"] = static_cast<double>(codes);
  state.counters["short_holds"] = static_cast<double>(short_holds);
  state.counters["rss_growth_MB"] = end - start;
  state.counters["bytes_per_code"] = (end - start) * (1 << 20) / static_cast<double>(codes);
  const auto bound = tools::relay::worst_case_directory_bytes(limits, options.connections.in_all);
  state.counters["stated_bound_MB"] = static_cast<double>(bound) / (1 << 20);
}
BENCHMARK(BM_DirectoryAtItsBounds)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A relay's start with its directory's file holding --max-kept-codes codes,
// each for a network of its own, a tenth of them online as it stopped: the
// file opened and checked, every code read and restored, those online
// written back as offline. The file's size beside it.
void BM_DirectoryStartWithKeptCodes(benchmark::State& state) {
  const tools::relay::Limits limits;
  base::ManualClock clock;
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("relay-start-bench-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto file = folder / "relay-directory.db";
  {
    auto store = tools::relay::CodeStore::open(file, clock);
    if (!store) {
      state.SkipWithError(store.error().chain_text().c_str());
      return;
    }
    (*store)->begin();
    for (std::size_t i = 0; i < limits.codes_in_all; ++i) {
      tools::relay::HeldCode c;
      c.code = static_cast<std::uint32_t>(tools::relay::Directory::kFirstCode + i * 2);
      c.secret_hash.fill(static_cast<std::uint8_t>(i));
      c.network = asio::ip::make_address(fmt::format("2001:db8:{:x}:{:x}::", i / 4096 + 1, i % 4096));
      c.persistent = true;
      if (i % 10 != 0) c.hold_end = clock.now() + std::chrono::hours(24 * (1 + i % 30));
      (*store)->held(c);
    }
    (*store)->commit();
  }
  std::size_t restored = 0;
  for (auto _ : state) {
    base::SeededRandom random{1};
    tools::relay::Directory dir(random, limits);
    auto store = tools::relay::CodeStore::open(file, clock);
    if (!store || !(*store)->restore(dir)) {
      state.SkipWithError("the directory didn't start");
      break;
    }
    restored = dir.kept_count();
  }
  state.counters["codes"] = static_cast<double>(restored);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DirectoryStartWithKeptCodes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// A relay started from its directory's file holding --max-kept-codes codes,
// a tenth of them online as it stopped: the time from the start to a host's
// first registration answered (the file opened and checked, every code read
// and restored, those online written back as offline, the socket bound, a
// handshake and a registration). Hosts coming back after a restart wait no
// longer than this.
void BM_RelayAnswersAHostAfterAStart(benchmark::State& state) {
  const tools::relay::Limits limits;
  base::ManualClock clock;
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("relay-answer-bench-{}", ::getpid());
  std::filesystem::create_directories(folder);
  const auto file = folder / "relay-directory.db";
  const auto fill = [&] {
    std::filesystem::remove(file);
    auto store = tools::relay::CodeStore::open(file, clock);
    if (!store) return false;
    (*store)->begin();
    for (std::size_t i = 0; i < limits.codes_in_all; ++i) {
      tools::relay::HeldCode c;
      c.code = static_cast<std::uint32_t>(tools::relay::Directory::kFirstCode + i * 2);
      c.secret_hash.fill(static_cast<std::uint8_t>(i));
      c.network = asio::ip::make_address(fmt::format("2001:db8:{:x}:{:x}::", i / 4096 + 1, i % 4096));
      c.persistent = true;
      if (i % 10 != 0) c.hold_end = clock.now() + std::chrono::hours(24 * (1 + i % 30));
      (*store)->held(c);
    }
    (*store)->commit();
    return true;
  };
  auto cert = *link::quic::make_self_signed_certificate("quillet-relay");
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fill()) {
      state.SkipWithError("can't make the directory's file");
      break;
    }
    asio::io_context relay_io, io;
    auto work = asio::make_work_guard(relay_io);
    std::thread relay_thread([&] { relay_io.run(); });
    tools::relay::RelayOptions options;
    options.directory_file = file;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto relay = tools::relay::Relay::start(relay_io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                            cert.identity(), options);
    bool answered = false;
    if (relay) {
      const link::relay::RelayServer server{link::quic::endpoint_text((*relay)->local_endpoint()), "bench", "Linux",
                                            link::relay::FixedPin{cert.fingerprint}};
      run_until_done(io, [&]() -> asio::awaitable<void> {
        proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
        auto host = co_await link::relay::connect_relay(server, proto::PeerRole::Host, reg);
        if (!host) co_return;
        Bytes body;
        auto got = co_await link::relay::read_frame(host->control_recv, body, proto::kServerFrameLimit);
        answered = got && *got;
      });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    slowest = std::max(slowest, seconds);
    if (relay) {
      asio::co_spawn(relay_io, (*relay)->close(), asio::use_future).get();
      relay->reset();
    }
    work.reset();
    relay_thread.join();
    state.ResumeTiming();
    if (!answered) {
      state.SkipWithError(relay ? "no host was answered" : relay.error().chain_text().c_str());
      break;
    }
  }
  state.counters["slowest_s"] = slowest;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RelayAnswersAHostAfterAStart)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// 2,500 networks with 4 connections each, spread over the 11 /24s
// 127.1.1-11.0, 64 networks at a time, held; then 25 ordinary checks from
// other prefixes: a fresh host registers, and a fresh controller connects
// and has its Connect to that host answered. The relay's resident memory
// with all of them held. Needs some 2,600 open files.
void BM_ConnectionsOfAFewPrefixes(benchmark::State& state) {
  constexpr std::size_t kNetworks = 2500, kPerNetwork = 4, kPrefixes = 11, kChecks = 25;
  if (!open_files_allowed(kNetworks + 2 * kChecks + 100)) {
    state.SkipWithError("too few open files allowed");
    return;
  }
  double held = 0, refused = 0, hosts = 0, connects = 0, rss = 0, seconds = 0;
  for (auto _ : state) {
    RelayChild relay;
    if (relay.port() == 0) {
      state.SkipWithError("the relay didn't start");
      return;
    }
    const auto to = relay.address();
    asio::io_context io;
    std::vector<Peer> peers;
    const auto t0 = std::chrono::steady_clock::now();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      std::size_t next = 0;
      auto load = [&]() -> asio::awaitable<void> {
        while (next < kNetworks) {
          const std::size_t n = next++;
          auto ep = endpoint_at(ex, fmt::format("127.1.{}.{}", n % kPrefixes + 1, n / kPrefixes + 1));
          for (std::size_t i = 0; i < kPerNetwork; ++i) {
            if (auto p = co_await join(ep, to, proto::PeerRole::Controller)) {
              peers.push_back(std::move(*p));
            } else {
              ++refused;
            }
          }
        }
      };
      std::vector<base::TaskHandle> loads;
      for (int i = 0; i < 64; ++i) loads.push_back(base::spawn(ex, load()));
      for (auto& l : loads) co_await l.wait();
      held = static_cast<double>(peers.size());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      for (std::size_t i = 0; i < kChecks; ++i) {
        proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
        auto host = co_await join(endpoint_at(ex, fmt::format("127.200.{}.1", i)), to, proto::PeerRole::Host, reg);
        auto registered = host ? co_await next_of<proto::ServerMsg::Registered>(*host) : std::nullopt;
        if (registered) ++hosts;
        auto ctl = co_await join(endpoint_at(ex, fmt::format("127.201.{}.1", i)), to, proto::PeerRole::Controller);
        if (ctl && registered) {
          proto::ServerRequest connect{proto::ServerRequest::Connect{1, registered->code, std::nullopt, Bytes{1}}};
          if (co_await link::relay::write_frame(ctl->send, connect) &&
              co_await next_of<proto::ServerMsg::ConnectResult>(*ctl)) {
            ++connects;
          }
        }
        for (auto* p : {&host, &ctl}) {
          if (*p) peers.push_back(std::move(**p));
        }
      }
      rss = relay.resident_mib();
    });
    peers.clear();
    io.poll();
  }
  state.counters["held"] = held;
  state.counters["refused"] = refused;
  state.counters["load_s"] = seconds;
  state.counters["hosts_registered"] = hosts;
  state.counters["connects_answered"] = connects;
  state.counters["relay_rss_MB"] = rss;
}
BENCHMARK(BM_ConnectionsOfAFewPrefixes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// What the relay holds, in a process of its own at its defaults: per idle
// connection (1,000 controllers, each its own network), and per lane open
// and idle (4 hosts with a session each, 200 lanes from each host, their
// header and 1 KiB carried and read, none ended).
void BM_RelayMemoryPerConnectionAndLane(benchmark::State& state) {
  constexpr std::size_t kIdle = 1000, kHosts = 4, kLanesPerHost = 200;
  if (!open_files_allowed(kIdle + 100)) {
    state.SkipWithError("too few open files allowed");
    return;
  }
  double per_connection = 0, per_lane = 0, lanes_open = 0;
  for (auto _ : state) {
    RelayChild relay;
    if (relay.port() == 0) {
      state.SkipWithError("the relay didn't start");
      return;
    }
    const auto to = relay.address();
    asio::io_context io;
    std::vector<Peer> peers;
    std::vector<link::quic::SendStream> sent;
    std::vector<link::quic::RecvStream> got;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const double start = relay.resident_mib();
      for (std::size_t i = 0; i < kIdle; ++i) {
        auto p = co_await join(endpoint_at(ex, fmt::format("127.2.{}.{}", i / 200 + 1, i % 200 + 1)), to,
                               proto::PeerRole::Controller);
        if (p) peers.push_back(std::move(*p));
      }
      const double idle = relay.resident_mib();
      per_connection = (idle - start) * 1024 / static_cast<double>(kIdle);
      double with_sessions = idle;
      Bytes lane;
      for (std::size_t h = 0; h < kHosts; ++h) {
        proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
        auto host = co_await join(endpoint_at(ex, fmt::format("127.3.{}.1", h)), to, proto::PeerRole::Host, reg);
        auto registered = host ? co_await next_of<proto::ServerMsg::Registered>(*host) : std::nullopt;
        auto ctl = co_await join(endpoint_at(ex, fmt::format("127.4.{}.1", h)), to, proto::PeerRole::Controller);
        if (!registered || !ctl) co_return;
        proto::ServerRequest connect{proto::ServerRequest::Connect{1, registered->code, std::nullopt, Bytes{1}}};
        (void)co_await link::relay::write_frame(ctl->send, connect);
        auto incoming = co_await next_of<proto::ServerMsg::Incoming>(*host);
        if (!incoming || !co_await next_of<proto::ServerMsg::ConnectResult>(*ctl)) co_return;
        with_sessions = relay.resident_mib();
        const auto header = proto::encode_lane_header(incoming->session_id, proto::LaneKind::bulk());
        lane.assign(header.begin(), header.end());
        lane.resize(lane.size() + 1024, 0x5a);
        for (std::size_t l = 0; l < kLanesPerHost; ++l) {
          auto out = co_await host->connection.open_uni();
          if (!out || !co_await out->write(lane)) co_return;
          auto in = co_await ctl->connection.accept_uni();
          Bytes buf(lane.size());
          if (!in || !co_await in->read_exact(buf)) co_return;
          sent.push_back(std::move(*out));
          got.push_back(std::move(*in));
        }
        peers.push_back(std::move(*host));
        peers.push_back(std::move(*ctl));
      }
      // Sessions took some memory of their own before their lanes: measured
      // without the last one's, a slight overcount per lane.
      lanes_open = static_cast<double>(got.size());
      per_lane = (relay.resident_mib() - with_sessions) * 1024 / std::max(1.0, lanes_open);
    });
    sent.clear();
    got.clear();
    peers.clear();
    io.poll();
  }
  state.counters["per_idle_connection_KiB"] = per_connection;
  state.counters["per_open_lane_KiB"] = per_lane;
  state.counters["lanes_open"] = lanes_open;
}
BENCHMARK(BM_RelayMemoryPerConnectionAndLane)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// A frame's latency through the relay at rest: a 30 KiB video frame on a
// lane of its own from the host, until the controller has read it to its
// end; one at a time, 500 of them. The median and the 99th percentile.
void BM_FrameLatencyThroughRelay(benchmark::State& state) {
  RelaySession r;
  constexpr int kFrames = 500;
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    run_until_done(r.io, [&]() -> asio::awaitable<void> {
      const auto header = proto::encode_lane_header(r.sid, proto::LaneKind::video(0));
      Bytes frame(header.begin(), header.end());
      frame.resize(frame.size() + 30 * 1024, 0x5a);
      for (int i = 0; i < kFrames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto send = [&]() -> asio::awaitable<void> {
          auto s = co_await r.host->connection.open_uni();
          if (s) (void)co_await s->write_last(frame);
        };
        auto recv = [&]() -> asio::awaitable<void> {
          auto in = co_await r.ctl->connection.accept_uni();
          if (in) (void)co_await in->read_to_end(frame.size());
        };
        co_await (send() && recv());
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_FrameLatencyThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);


// The relay's resident memory at its bound of what lanes hold, beside the
// bound. The bound is lowered to 256 MiB, so that the machine needn't hold
// GiBs, and the session budget is off, so that only that bound holds the
// lanes back. Hosts of 8 prefixes each send lanes of 320 KiB to a
// controller of their own that reads none (its windows 1 KiB a stream),
// reopening each lane the relay refuses or cuts, for 10 s: every lane holds
// a stream's window of its host's bytes at the relay, past the bound many
// times over. Its peak RSS above the start against the bound.
void BM_RelayMemoryAtItsLaneBound(benchmark::State& state) {
  constexpr std::size_t kPairs = 8, kLanesAtOnce = 256;
  constexpr std::uint64_t kBound = std::uint64_t{256} << 20;
  constexpr auto kFor = std::chrono::seconds(10);
  tools::relay::RelayOptions options;
  options.memory.in_all = kBound;
  options.lane_budget.lanes = 0;
  double start = 0, peak = 0;
  std::size_t opened = 0;
  for (auto _ : state) {
    RelayChild relay(options);
    if (relay.port() == 0) {
      state.SkipWithError("the relay didn't start");
      return;
    }
    const auto to = relay.address();
    asio::io_context io;
    std::vector<Peer> peers;
    peers.reserve(2 * kPairs);  // the floods hold their hosts' connections
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      start = peak = relay.resident_mib();
      auto stingy = link::relay::relay_client_config(std::nullopt, nullptr, "relay").transport;
      stingy.stream_receive_window = 1024;
      stingy.receive_window = 16 * 1024;
      stingy.max_remote_uni_streams = 1024;
      const auto until = std::chrono::steady_clock::now() + kFor;
      // Opens lanes of `sid` on `host` until the time is up, reopening
      // each that ends.
      auto flood = [&](link::quic::Connection& host, std::uint64_t sid) -> asio::awaitable<void> {
        const auto header = proto::encode_lane_header(sid, proto::LaneKind::bulk());
        Bytes lane(header.begin(), header.end());
        lane.resize(lane.size() + 320 * 1024, 0x5a);
        auto one = [&]() -> asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < until) {
            auto out = co_await host.open_uni();
            if (!out) co_return;
            ++opened;
            // Past the bound it is refused or cut, which ends the write;
            // otherwise it holds its window until the time is up.
            (void)co_await base::with_timeout(base::system_clock(), kFor, out->write_last(lane));
          }
        };
        std::vector<base::TaskHandle> lanes;
        for (std::size_t i = 0; i < kLanesAtOnce; ++i) lanes.push_back(base::spawn(ex, one()));
        for (auto& l : lanes) co_await l.wait();
      };
      std::vector<base::TaskHandle> floods;
      for (std::size_t i = 0; i < kPairs; ++i) {
        proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
        auto host = co_await join(endpoint_at(ex, fmt::format("127.5.{}.1", i)), to, proto::PeerRole::Host, reg);
        auto registered = host ? co_await next_of<proto::ServerMsg::Registered>(*host) : std::nullopt;
        auto ctl = co_await join(endpoint_at(ex, fmt::format("127.6.{}.1", i)), to, proto::PeerRole::Controller,
                                 std::nullopt, std::chrono::seconds(10), stingy);
        if (!registered || !ctl) co_return;
        proto::ServerRequest connect{proto::ServerRequest::Connect{1, registered->code, std::nullopt, Bytes{1}}};
        (void)co_await link::relay::write_frame(ctl->send, connect);
        auto incoming = co_await next_of<proto::ServerMsg::Incoming>(*host);
        if (!incoming || !co_await next_of<proto::ServerMsg::ConnectResult>(*ctl)) co_return;
        peers.push_back(std::move(*host));
        peers.push_back(std::move(*ctl));
        floods.push_back(base::spawn(ex, flood(peers[peers.size() - 2].connection, incoming->session_id)));
      }
      while (std::chrono::steady_clock::now() < until + std::chrono::seconds(1)) {
        peak = std::max(peak, relay.resident_mib());
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
      }
      for (auto& p : peers) p.connection.close(0, "");
      for (auto& f : floods) co_await f.wait();
    });
    peers.clear();
    io.poll();
  }
  state.counters["bound_MB"] = static_cast<double>(kBound) / (1 << 20);
  state.counters["rss_start_MB"] = start;
  state.counters["rss_peak_above_start_MB"] = peak - start;
  state.counters["lanes_opened"] = static_cast<double>(opened);
}
BENCHMARK(BM_RelayMemoryAtItsLaneBound)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One host connection claims numbers the relay doesn't hold, as fast as it
// is answered, for 20 s: each claim gives up the unproven code the
// connection holds and draws another. What the relay writes meanwhile (its
// directory's file, its log) is bounded by its network's writes, not by the
// claims.
void BM_RelayWritesUnderAClaimFlood(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("relay-flood-bench-{}", ::getpid());
  double written = 0, claims = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    tools::relay::RelayOptions options;
    options.directory_file = folder / "relay-directory.db";
    RelayChild relay(options);
    if (relay.port() == 0) {
      state.SkipWithError("the relay didn't start");
      break;
    }
    const double before = relay.written_mb();
    const auto to = relay.address();
    asio::io_context io;
    std::size_t answered = 0;
    run_until_done(io, [&]() -> asio::awaitable<void> {
      const proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
      auto ep = endpoint_at(io.get_executor(), "127.0.0.1");
      auto host = co_await join(ep, to, proto::PeerRole::Host, reg);
      if (!host || !co_await next_of<proto::ServerMsg::Registered>(*host)) co_return;
      std::uint32_t number = tools::relay::Directory::kFirstCode;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < end) {
        const proto::ServerRequest claim{
            proto::ServerRequest::Register{proto::Credentials{number, proto::RelaySecret{}}, true, false}};
        if (!co_await link::relay::write_frame(host->send, claim)) break;
        if (!co_await next_of<proto::ServerMsg::Registered>(*host)) break;
        ++answered;
        number = number == tools::relay::Directory::kLastCode ? tools::relay::Directory::kFirstCode : number + 1;
      }
    });
    written += relay.written_mb() - before;
    claims += static_cast<double>(answered);
  }
  std::filesystem::remove_all(folder);
  state.counters["written_MB"] = written / static_cast<double>(state.iterations());
  state.counters["claims"] = claims / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RelayWritesUnderAClaimFlood)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quillet
