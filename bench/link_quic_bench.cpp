// Throughput of the endpoint: one bulk stream, and datagrams, with both
// endpoints on one thread (one core), over loopback UDP; and the bulk stream
// over the in-memory link with no delay or loss, the endpoint's own cost
// without the kernel's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  bool done = false;
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

enum class Wire { udp, memory };

struct Pair {
  asio::io_context io;
  std::shared_ptr<MemoryNetwork> net;
  std::shared_ptr<Endpoint> a, b;
  Connection client, server;

  explicit Pair(Wire wire = Wire::udp) {
    auto make = [&](const char* memory_address) -> std::shared_ptr<Endpoint> {
      if (wire == Wire::memory)
        return *Endpoint::create(io.get_executor(), *net->bind({asio::ip::make_address(memory_address), 443}));
      auto bound = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
      return *Endpoint::create(io.get_executor(), std::make_shared<UdpSocket>(io.get_executor(), *bound));
    };
    if (wire == Wire::memory) {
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
    cc.verify_server = [](std::span<const Bytes>) -> Result<void> { return {}; };
    const udp::endpoint to = *b->local_endpoint();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto accept = [&]() -> asio::awaitable<Result<Connection>> {
        auto in = co_await b->accept();
        if (!in) co_return fail(std::move(in).error());
        co_return co_await in->accept();
      };
      auto [c, s] = co_await (a->connect(to, cc) && accept());
      client = std::move(*c);
      server = std::move(*s);
    });
  }
};

void stream_throughput(benchmark::State& state, Wire wire) {
  Pair p(wire);
  const Bytes chunk(1 << 20, 0x5a);
  const std::size_t per_iteration = 32 << 20;
  for (auto _ : state) {
    run_until_done(p.io, [&]() -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await p.client.open_uni();
        for (std::size_t sent = 0; sent < per_iteration; sent += chunk.size())
          (void)co_await s->write(chunk);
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
      co_await (send() && recv());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_StreamThroughput(benchmark::State& state) { stream_throughput(state, Wire::udp); }
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamThroughputInMemory(benchmark::State& state) { stream_throughput(state, Wire::memory); }
BENCHMARK(BM_StreamThroughputInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Datagrams(benchmark::State& state) {
  Pair p;
  const Bytes d(1000, 0x33);
  constexpr int kPerIteration = 20'000;
  std::int64_t received = 0;
  for (auto _ : state) {
    run_until_done(p.io, [&]() -> asio::awaitable<void> {
      bool sending = true;
      auto send = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerIteration; ++i) {
          (void)p.client.send_datagram(d);
          // Let the endpoint drain its 16 KiB datagram queue.
          if (i % 8 == 7) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        sending = false;
      };
      auto receive = [&]() -> asio::awaitable<void> {
        while (co_await p.server.read_datagram()) ++received;
      };
      // Ends the receiving once sending is over and nothing came for 10 ms.
      auto quiet = [&]() -> asio::awaitable<void> {
        std::int64_t seen = -1;
        for (;;) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
          if (!sending && seen == received) co_return;
          seen = received;
        }
      };
      co_await (send() && (receive() || quiet()));
    });
  }
  state.counters["delivered/s"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Datagrams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet::link::quic
