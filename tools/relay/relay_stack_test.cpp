// What the QUIC stack holds for one of the relay's connections, which the
// relay counts as that connection's own beyond kStackAllowance: what others
// make it hold there must not count against it, and what the relay lets go
// of must be gone. On the in-memory network, with the relay's windows and a
// manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/server.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
namespace qt = quic::test;
using namespace boost::asio::experimental::awaitable_operators;

// A relay's endpoint and one peer's on a path of `one_way` each way; the
// relay's side of the connection and the peer's.
struct StackPair {
  std::shared_ptr<quic::MemoryNetwork> net;
  qt::Peer peer, relay;
  quic::Connection at_peer, at_relay;
};

base::Awaitable<std::optional<StackPair>> stack_pair(base::Executor ex, base::ManualClock& clock,
                                                     base::Random& random, base::Duration one_way,
                                                     std::uint64_t rate = 0) {
  StackPair p;
  p.net = quic::MemoryNetwork::create(ex, clock, 7);
  const quic::EndpointContext context{clock, random};
  const auto cert = *quic::make_self_signed_certificate("quillet");
  p.peer = qt::Peer::on(*p.net, ex, qt::memory_node("192.0.2.1"), context, cert);
  p.relay = qt::Peer::on(*p.net, ex, qt::memory_node("192.0.2.2"), context, cert);
  quic::LinkDirection path;
  path.delay = one_way;
  path.rate = rate;
  path.queue_limit = static_cast<std::size_t>(rate / 8 / 10);  // 100 ms of queue
  p.net->connect(p.peer.address, p.relay.address, path);
  p.relay.serve(relay_transport());
  auto [c, s] = co_await (p.peer.endpoint->connect(p.relay.address, p.peer.dial_config(p.relay.cert.fingerprint)) &&
                          qt::accept_one(*p.relay.endpoint));
  EXPECT_TRUE(c && s);
  if (!c || !s) co_return std::nullopt;
  p.at_peer = std::move(*c);
  p.at_relay = std::move(*s);
  co_return p;
}

// Lanes others send toward a host, a byte at a time on each of many, as a
// sender that trickles them would have the relay carry: the stack keeps
// state for each small piece in flight, in pools it never shrinks, on the
// host's connection, on a 100 Mbit/s path whose queue holds 100 ms.
// Bounded by how many small pieces may be in flight; and none of it counts
// as the host's own, or it would refuse the host's lanes and rank its prefix
// for the sweep, at the senders' will.
struct Trickled {
  std::size_t stack = 0, read = 0;
  base::Duration slowest{};  // of the host's own small pieces beside them
  std::size_t honest_read = 0;
};

// An honest lane's small pieces, each tagged with its number.
constexpr std::uint8_t kHonest = 0xAA;
constexpr std::size_t kHonestPiece = 16;

Trickled trickle_toward_a_host(int lanes_at_once) {
  base::ManualClock clock;
  Trickled held;
  qt::run_virtual(clock, [&](base::Executor ex) -> base::Awaitable<void> {
    base::SeededRandom random(7);
    auto pair = co_await stack_pair(ex, clock, random, 25ms, 100'000'000);
    if (!pair) co_return;
    auto& [net, peer, relay, host, at_relay] = *pair;
    co_await clock.sleep_for(1s);

    std::vector<base::TimePoint> sent_at;
    base::TaskGroup reading(ex);
    reading.spawn([&host = host, &reading, &clock, &sent_at, &held]() -> base::Awaitable<void> {
      for (;;) {
        auto in = co_await host.accept_uni();
        if (!in) co_return;
        reading.spawn([in = std::move(*in), &clock, &sent_at, &held]() mutable -> base::Awaitable<void> {
          Bytes piece(kHonestPiece);
          if (!co_await in.read_exact(std::span(piece).first(1)) || piece[0] != kHonest) {
            (void)co_await in.read_to_end(1 << 20);
            co_return;
          }
          while (co_await in.read_exact(std::span(piece).subspan(1))) {
            held.slowest = std::max(held.slowest, clock.now() - sent_at.at(piece[1]));
            ++held.honest_read;
            (void)co_await in.read_exact(std::span(piece).first(1));
          }
        });
      }
    });
    // A lane of the host's own beside them: a small piece every 10 ms.
    auto honest = co_await at_relay.open_uni();
    CO_ASSERT_OK(honest);
    std::vector<quic::SendStream> lanes;
    for (int i = 0; i < lanes_at_once; ++i) {
      auto out = co_await at_relay.open_uni();
      CO_ASSERT_OK(out);
      lanes.push_back(std::move(*out));
    }
    const Bytes byte{1};
    for (int ms = 0; ms < 300; ++ms) {
      if (ms % 10 == 0) {
        Bytes piece(kHonestPiece, kHonest);
        piece[1] = static_cast<std::uint8_t>(sent_at.size());
        sent_at.push_back(clock.now());
        auto wrote = co_await honest->write(piece);
        CO_ASSERT_OK(wrote);
      }
      for (auto& lane : lanes) {
        auto wrote = co_await lane.write(byte);
        CO_ASSERT_OK(wrote);
      }
      co_await clock.sleep_for(1ms);
    }
    honest->finish();
    for (auto& lane : lanes) lane.finish();
    for (auto& lane : lanes) {
      auto acked = co_await lane.done();
      CO_ASSERT_OK(acked);
    }
    co_await clock.sleep_for(1s);
    held.stack = at_relay.stack_bytes();
    held.read = at_relay.stack_bytes_read();
    co_await reading.close();
  });
  return held;
}

// A thousand lanes, 300 KB carried over 300 ms: 4.5 MB held without a
// bound on the small pieces in flight, about 430 KB with it; beside them a
// lane of the host's own sends a small piece every 10 ms.
TEST(RelayStack, LanesTrickledTowardAHostOnA50msPathHoldLittleOfTheStackAndNoneCountsAsTheHosts) {
  const auto held = trickle_toward_a_host(1000);
  EXPECT_LE(held.stack, std::size_t{2} << 20) << "held for the host after its lanes ended";
  EXPECT_LE(held.read, kStackAllowance) << "counted as the host's own";
  // Its own small pieces beside them wait no longer than without the bound
  // (120 ms either way: the path's round trip and its queue).
  EXPECT_EQ(held.honest_read, 30u);
  EXPECT_LE(held.slowest, 150ms) << "the host's own small pieces beside them";
}

// The sweep closes a connection to let go of the bytes its peer sent past a
// gap, and counts them no more at once, as the connection limits do once
// its task ends: the stack must let go of them as soon, not at the end of
// its closing period (three probe timeouts, which the peer lengthens with
// its path and its acknowledgement delay, up to a minute), or a peer that
// closes and comes back at once has the relay hold them again beside them,
// uncounted.
TEST(RelayStack, AConnectionClosedLetsGoOfTheBytesItsPeerSentPastAGapAtOnce) {
  base::ManualClock clock;
  qt::run_virtual(clock, [&](base::Executor ex) -> base::Awaitable<void> {
    base::SeededRandom random(7);
    auto pair = co_await stack_pair(ex, clock, random, 250ms);
    if (!pair) co_return;
    auto& [net, peer, relay, at_peer, at_relay] = *pair;
    co_await clock.sleep_for(1s);
    const std::size_t idle = at_relay.stack_bytes();

    // The lane's first byte is lost, what follows waits in the stack.
    quic::LinkDirection open;
    open.delay = 250ms;
    auto out = co_await at_peer.open_uni();
    CO_ASSERT_OK(out);
    co_await qt::write_past_a_gap(*net, clock, peer.address, relay.address, open, *out, qt::pattern(200'000, 3));
    co_await clock.sleep_for(300ms);
    const std::size_t held = at_relay.stack_bytes();
    EXPECT_GE(held, idle + 32 * 1024) << "the gap was left";

    at_relay.close(0, "the relay holds its bound of memory");
    co_await clock.sleep_for(10ms);
    EXPECT_LT(at_relay.stack_bytes(), idle / 4) << "held " << held << " before the close";
  });
}

}  // namespace
}  // namespace quillet::tools::relay
