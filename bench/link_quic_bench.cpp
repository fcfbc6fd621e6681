// Throughput of the endpoint: one bulk stream, and datagrams, with both
// endpoints on one thread (one core), over loopback UDP; and the bulk stream
// over the in-memory link with no delay or loss, the endpoint's own cost
// without the kernel's.
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/memory_link.hpp"

namespace quillet::link::quic {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs the context until the spawned work is done (the endpoints' socket
// waits never let it run dry).
template <class F>
void run_until_done(asio::io_context& io, F f) {
  // A plain bool is enough, since the handler that sets it runs inside run_one on this same
  // thread.
  bool done = false;
  // The handler fires whether the coroutine returned or threw, so the loop below ends in both
  // cases.
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

enum class Wire { udp, memory };

struct Pair {
  // Declared first and so destroyed last, after the endpoints and connections that were built on
  // its executor.
  asio::io_context io;
  // Null unless the wire is memory.
  std::shared_ptr<MemoryNetwork> net;
  std::shared_ptr<Endpoint> a, b;
  Connection client, server;

  // Builds the network if one is needed, then both endpoints, then runs a full handshake, so a
  // constructed Pair is already connected.
  explicit Pair(Wire wire = Wire::udp) {
    auto make = [&](const char* memory_address) -> std::shared_ptr<Endpoint> {
      if (wire == Wire::memory)
        return *Endpoint::create(io.get_executor(), *net->bind({asio::ip::make_address(memory_address), 443}));
      // Port 0 lets the system pick a free one, which is why the server's address is read back
      // with local_endpoint further down.
      auto bound = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
      return *Endpoint::create(io.get_executor(), std::make_shared<UdpSocket>(io.get_executor(), *bound));
    };
    if (wire == Wire::memory) {
      // Has to come before the calls to make, which dereference net. The two addresses joined here
      // are the ones a and b bind to.
      net = MemoryNetwork::create(io.get_executor(), base::system_clock(), 1);
      net->connect({asio::ip::make_address("192.0.2.1"), 443}, {asio::ip::make_address("192.0.2.2"), 443}, {});
    }
    a = make("192.0.2.1");
    b = make("192.0.2.2");
    auto cert = *make_self_signed_certificate("quillet");
    ServerConfig sc{{}, "bench/1", cert.identity(), {}};
    (void)b->set_server_config(sc);
    ClientConfig cc;
    cc.alpn = "bench/1";
    // Returns success for whatever chain it is given: the certificate above is self-signed, so no
    // authority vouches for it.
    cc.verify_server = [](std::span<const Bytes>) -> Result<void> { return {}; };
    const udp::endpoint to = *b->local_endpoint();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto accept = [&]() -> asio::awaitable<Result<Connection>> {
        auto in = co_await b->accept();
        if (!in) co_return fail(std::move(in).error());
        co_return co_await in->accept();
      };
      // Both sides of the handshake have to progress on the one thread, so connect and accept run
      // side by side and && resumes when both have returned.
      auto [c, s] = co_await (a->connect(to, cc) && accept());
      client = std::move(*c);
      server = std::move(*s);
    });
  }
};

void stream_throughput(benchmark::State& state, Wire wire) {
  // Connected before the timed loop, so the handshake isn't part of the throughput.
  Pair p(wire);
  const Bytes chunk(1 << 20, 0x5a);
  // 33,554,432 bytes, which the sender covers in 32 writes of the 1 MiB chunk.
  const std::size_t per_iteration = 32 << 20;
  for (auto _ : state) {
    run_until_done(p.io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_uni();
        for (std::size_t sent = 0; sent < per_iteration; sent += chunk.size())
          (void)co_await s->write(chunk);
        // Marks the end of the stream; without it the reader would never see a read of 0 bytes and
        // the iteration wouldn't end.
        s->finish();
      };
      auto recv = [&]() -> asio::awaitable<void> {
        auto r = co_await p.server.accept_uni();
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
          auto n = co_await r->read(buf);
          if (!n || *n == 0) break;
        }
      };
      // Run together because a write may wait for flow-control credit that only the reader's
      // progress gives back.
      co_await (send() && recv());
    });
  }
  // Ten iterations, for example, count as 335,544,320 bytes: each byte once, though both ends
  // handle it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_StreamThroughput(benchmark::State& state) { stream_throughput(state, Wire::udp); }
// Real time makes the rate bytes per wall-clock second instead of per second of this thread's CPU
// time.
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamThroughputInMemory(benchmark::State& state) { stream_throughput(state, Wire::memory); }
BENCHMARK(BM_StreamThroughputInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connection's handshake over loopback, with fresh endpoints each time
// (the certificate made once).
void BM_Handshake(benchmark::State& state) {
  asio::io_context io;
  auto cert = *make_self_signed_certificate("quillet");
  ServerConfig sc{{}, "bench/1", cert.identity(), {}};
  ClientConfig cc;
  cc.alpn = "bench/1";
  cc.verify_server = [](std::span<const Bytes>) -> Result<void> { return {}; };
  auto make = [&] {
    auto bound = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
    return *Endpoint::create(io.get_executor(), std::make_shared<UdpSocket>(io.get_executor(), *bound));
  };
  // One server serves every iteration; only the client endpoint is made anew.
  auto server = make();
  (void)server->set_server_config(sc);
  const udp::endpoint to = *server->local_endpoint();
  for (auto _ : state) {
    // Binding the socket and creating the endpoint are inside the timed section, and so is
    // destroying the client as the iteration ends.
    auto client = make();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto accept = [&]() -> asio::awaitable<Result<Connection>> {
        auto in = co_await server->accept();
        if (!in) co_return fail(std::move(in).error());
        co_return co_await in->accept();
      };
      auto [c, s] = co_await (client->connect(to, cc) && accept());
      // Marks the run as failed, so that a handshake that didn't complete isn't reported as a
      // time.
      if (!c || !s) state.SkipWithError("the handshake failed");
    });
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Client and server each on a thread of its own, as two peers are.
struct ThreadedPair {
  asio::io_context client_io, server_io;
  // Keep each run() from returning while its context has nothing to do; optional so that the
  // destructor can let them go.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_c, work_s;
  std::thread client_thread, server_thread;
  std::shared_ptr<Endpoint> a, b;
  Connection client, server;

  ThreadedPair() {
    auto make = [](asio::io_context& io) {
      auto bound = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
      return *Endpoint::create(io.get_executor(), std::make_shared<UdpSocket>(io.get_executor(), *bound));
    };
    a = make(client_io);
    b = make(server_io);
    // The guards are in place before the threads start, or a run() that found no work could return
    // at once.
    work_c.emplace(client_io.get_executor());
    work_s.emplace(server_io.get_executor());
    client_thread = std::thread([this] { client_io.run(); });
    server_thread = std::thread([this] { server_io.run(); });
    auto cert = *make_self_signed_certificate("quillet");
    ServerConfig sc{{}, "bench/1", cert.identity(), {}};
    (void)b->set_server_config(sc);
    ClientConfig cc;
    cc.alpn = "bench/1";
    cc.verify_server = [](std::span<const Bytes>) -> Result<void> { return {}; };
    const udp::endpoint to = *b->local_endpoint();
    // The accept is spawned on the server's context and the connect on the client's; the futures
    // bring both results back to the constructing thread, which blocks in get().
    auto accepted = asio::co_spawn(
        server_io,
        [this]() -> asio::awaitable<Result<Connection>> {
          auto in = co_await b->accept();
          if (!in) co_return fail(std::move(in).error());
          co_return co_await in->accept();
        },
        asio::use_future);
    auto connected = asio::co_spawn(client_io, a->connect(to, cc), asio::use_future);
    client = *connected.get();
    server = *accepted.get();
  }

  ~ThreadedPair() {
    client = {};
    server = {};
    a.reset();
    b.reset();
    work_c.reset();
    work_s.reset();
    // Makes run() return even if coroutines are still waiting, so the joins below can finish. The
    // threads must be joined before their members are destroyed, as destroying a joinable
    // std::thread terminates the process.
    client_io.stop();
    server_io.stop();
    client_thread.join();
    server_thread.join();
  }
};

// One-way 1,000-byte datagrams, counted where they arrive; the sender waits
// for room in its queue instead of overrunning it.
void BM_Datagrams(benchmark::State& state) {
  ThreadedPair p;
  // Atomic because the server's thread increments it while the benchmark's thread reads it.
  std::atomic<std::int64_t> received{0};
  // One reader serves all the bursts; it ends when read_datagram yields nothing.
  asio::co_spawn(
      p.server_io,
      [&]() -> asio::awaitable<void> {
        while (co_await p.server.read_datagram()) ++received;
      },
      asio::detached);
  const Bytes d(1000, 0x33);
  // Needs no atomic: the client's thread writes it during a burst, and this thread reads it only
  // after burst.get() has returned.
  std::int64_t sent = 0;
  for (auto _ : state) {
    auto burst = asio::co_spawn(
        p.client_io,
        [&]() -> asio::awaitable<void> {
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          while (std::chrono::steady_clock::now() < end) {
            // A wait that fails or times out goes back to the deadline check, so a full queue can
            // stretch a burst past its 200 ms by about 100 ms at most.
            if (!p.client.datagram_room(d.size()) &&
                !co_await p.client.wait_datagram_room(d.size(), std::chrono::milliseconds(100)))
              continue;
            if (p.client.send_datagram(d)) ++sent;
          }
        },
        asio::use_future);
    burst.get();
  }
  // Outside the timed loop, so the pause doesn't enter the time the rates are divided by.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what is on its way arrives
  // kIsRate divides by the elapsed time: 1,000,000 datagrams over ten bursts of 200 ms, about 2 s,
  // show as 500,000 per second.
  state.counters["delivered/s"] =
      benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kIsRate);
  state.counters["sent/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Datagrams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

#ifdef QUIC_GO_DATAGRAM_PEER
// The same with quic-go on both sides, in the same run.
void BM_QuicGoDatagrams(benchmark::State& state) {
  double delivered = 0, seconds = 0;
  for (auto _ : state) {
    // The macro must expand to a string literal, as it is joined to the argument at compile time.
    FILE* peer = ::popen(QUIC_GO_DATAGRAM_PEER " 2", "r");
    if (!peer) {
      state.SkipWithError("can't start the quic-go peer");
      return;
    }
    char line[256] = {};
    long long n = 0, sent = 0;
    double s = 0;
    // Only the first line of output is read, and it counts only if all three numbers parse;
    // otherwise this iteration adds nothing.
    if (std::fgets(line, sizeof line, peer) && std::sscanf(line, "DELIVERED %lld SENT %lld SECONDS %lf", &n, &sent, &s) == 3) {
      delivered += static_cast<double>(n);
      seconds += s;
    }
    ::pclose(peer);
  }
  // Divided by the seconds the peer itself reports, not by the benchmark's time, which also covers
  // starting the process. With nothing parsed the counter is left out, avoiding a division by
  // zero.
  if (seconds > 0) state.counters["delivered/s"] = benchmark::Counter(delivered / seconds);
}
BENCHMARK(BM_QuicGoDatagrams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#endif

}  // namespace
}  // namespace quillet::link::quic
