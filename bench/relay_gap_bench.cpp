// What one connection can make the relay's QUIC stack hold for each byte it
// sends: a peer opens lanes (16, or as many as the relay lets it, 256) and
// on each sends a byte past a gap it leaves open, a byte that the stack
// keeps in pieces of the stream's buffer until the gap fills, which it never
// does. The relay's windows, on an in-memory path of 10 ms each way, in
// virtual time; without the relay's reading bound (the stack then holds up
// to the connection's window, 64 MiB, as pieces go on every 8 KiB of each
// stream) and with it (a connection past it is closed as its packets are
// read, and what its stack held goes at once). Counters: the most the stack
// held reading the peer's packets, sampled every millisecond (nothing of a
// connection closed before the first sample); the bytes the peer's
// datagrams that arrived carried, its handshake included; and the one per
// the other.
#include <algorithm>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "tools/relay/server.hpp"

namespace quillet::link::quic {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct Held {
  std::size_t most = 0;  // held reading the peer's packets
  std::size_t sent = 0;  // bytes of the peer's datagrams that arrived
};

asio::awaitable<Held> attack(asio::any_io_executor ex, base::ManualClock& clock, int streams, bool bounded) {
  base::SeededRandom random(3);
  auto net = MemoryNetwork::create(ex, clock, 3);
  const EndpointContext context{clock, random};
  const udp::endpoint peer_at{asio::ip::make_address("192.0.2.1"), 4433};
  const udp::endpoint relay_at{asio::ip::make_address("192.0.2.2"), 4433};
  auto peer = *Endpoint::create(ex, *net->bind(peer_at), context);
  auto relay = *Endpoint::create(ex, *net->bind(relay_at), context);
  auto cert = *make_self_signed_certificate("quillet");
  TransportConfig t = tools::relay::relay_transport();
  if (!bounded) t.reading_held = {};
  (void)relay->set_server_config(ServerConfig{t, "bench/1", cert.identity(), {}});
  auto held = std::make_shared<Held>();
  net->observe([held, peer_at](const LinkEvent& e) {
    if (e.from == peer_at && e.fate == LinkEvent::Fate::delivered) held->sent += e.size;
  });
  LinkDirection open;
  open.delay = 10ms;
  net->connect(peer_at, relay_at, open);
  ClientConfig cc;
  cc.alpn = "bench/1";
  cc.verify_server = [](std::span<const Bytes>) -> Result<void> { return {}; };
  auto accept = [&]() -> asio::awaitable<Result<Connection>> {
    auto in = co_await relay->accept();
    if (!in) co_return fail(std::move(in).error());
    co_return co_await in->accept();
  };
  auto [c, s] = co_await (peer->connect(relay_at, cc) && accept());
  if (!c || !s) co_return *held;
  // Each stream's first byte is lost; its second arrives past the gap, and
  // nothing the relay sends back arrives, so the first is not sent again
  // before the peer's probe timer.
  LinkDirection cut = open;
  cut.loss = 1;
  net->connect(peer_at, relay_at, cut, open);
  const Bytes first{1}, second{2};
  std::vector<SendStream> outs;
  for (int i = 0; i < streams; ++i) {
    auto out = co_await c->open_uni();
    if (!out || !co_await out->write(first)) break;
    outs.push_back(std::move(*out));
  }
  co_await clock.sleep_for(30ms);
  net->connect(peer_at, relay_at, open, cut);
  for (auto& out : outs) (void)co_await out.write(second);
  for (int i = 0; i < 30; ++i) {
    held->most = std::max(held->most, s->stack_bytes_read());
    co_await clock.sleep_for(1ms);
  }
  net->observe(nullptr);
  co_return *held;
}

void BM_HeldPerByteSentPastGaps(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool bounded = state.range(1) != 0;
  Held held;
  for (auto _ : state) {
    base::ManualClock clock;
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, attack(io.get_executor(), clock, streams, bounded), [&](std::exception_ptr, Held h) {
      held = h;
      done = true;
    });
    for (int steps = 0; !done && steps < 1'000'000; ++steps) {
      io.restart();
      io.poll();
      if (done) break;
      const auto next = clock.next_deadline();
      if (!next) break;
      clock.advance(*next - clock.now());
    }
  }
  state.SetLabel(bounded ? "with the relay's reading bound" : "without it");
  state.counters["held_bytes"] = static_cast<double>(held.most);
  state.counters["sent_bytes"] = static_cast<double>(held.sent);
  state.counters["held_per_byte_sent"] = held.sent ? static_cast<double>(held.most) / held.sent : 0;
}
BENCHMARK(BM_HeldPerByteSentPastGaps)
    ->ArgsProduct({{16, 256}, {0, 1}})
    ->ArgNames({"streams", "bounded"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace quillet::link::quic
