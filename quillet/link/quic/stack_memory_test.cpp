// The stack's memory for one connection: every block counted until it goes,
// and bytes a peer sends past a gap counted while the stack holds them.
#include "quillet/link/quic/stack_memory.hpp"

#include "quillet/base/bytes.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::quic {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Two peers of a memory network seeded with `seed`, `path` between them each
// way: `a` dials `b`, which serves with `served`. Made where it is used, as
// the endpoints hold its source of randomness.
struct TwoPeers {
  TwoPeers(asio::any_io_executor ex, base::ManualClock& clock, std::uint64_t seed, LinkDirection path,
           const TransportConfig& served = {})
      : random(seed), net(MemoryNetwork::create(ex, clock, seed)) {
    const EndpointContext context{clock, random};
    const auto cert = *make_self_signed_certificate("quillet");
    a = Peer::on(*net, ex, memory_node("192.0.2.1"), context, cert);
    b = Peer::on(*net, ex, memory_node("192.0.2.2"), context, cert);
    net->connect(a.address, b.address, path);
    b.serve(served);
  }
  TwoPeers(const TwoPeers&) = delete;
  TwoPeers& operator=(const TwoPeers&) = delete;

  // The connection at `a`'s end and at `b`'s.
  asio::awaitable<std::tuple<Result<Connection>, Result<Connection>>> connect() {
    co_return co_await (a.endpoint->connect(b.address, a.dial_config(b.cert.fingerprint)) &&
                        accept_one(*b.endpoint));
  }

  base::SeededRandom random;
  std::shared_ptr<MemoryNetwork> net;
  Peer a, b;
};

TEST(StackMemory, CountsEveryBlockUntilItGoesOnTheSideThatTookIt) {
  detail::StackMemory counted;
  const ngtcp2_mem* m = counted.mem();
  void* a = m->malloc(100, m->user_data);
  void* b = nullptr;
  {
    const detail::StackMemory::Reading reading(counted);
    b = m->calloc(10, 1000, m->user_data);
  }
  ASSERT_TRUE(a && b);
  for (void* p : {a, b}) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(static_cast<unsigned char*>(b)[9'999], 0) << "zeroed";
  EXPECT_GE(counted.reading_bytes(), 10'000u);
  EXPECT_GE(counted.bytes(), counted.reading_bytes() + 100);
  // Grown outside the reading, a block stays counted where it was taken.
  b = m->realloc(b, 50'000, m->user_data);
  ASSERT_TRUE(b);
  EXPECT_GE(counted.reading_bytes(), 50'000u);
  EXPECT_LT(counted.bytes() - counted.reading_bytes(), 1'000u);
  void* c = m->realloc(nullptr, 10, m->user_data);  // a new block
  ASSERT_TRUE(c);
  EXPECT_EQ(m->calloc(std::size_t{1} << 62, 16, m->user_data), nullptr) << "too large to count";
  m->free(a, m->user_data);
  m->free(b, m->user_data);
  m->free(nullptr, m->user_data);
  EXPECT_EQ(counted.reading_bytes(), 0u);
  EXPECT_LT(counted.bytes(), 100u);
  m->free(c, m->user_data);
  EXPECT_EQ(counted.bytes(), 0u);
}

// A gap at a stream's start: the bytes after it wait in the stack, in no
// stream, until the lost ones come again; taken reading the peer's packets.
TEST(StackMemory, BytesSentPastAGapCountWhileTheStackHoldsThem) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LinkDirection open;
    open.delay = 10ms;
    TwoPeers peers(ex, clock, 7, open);
    auto [c, s] = co_await peers.connect();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    co_await clock.sleep_for(1s);
    const std::size_t idle = s->stack_bytes_read();

    // The stream's first byte is lost; what follows arrives, and the
    // sender, hearing nothing back, has no cause to send the byte again
    // before its probe timer fires.
    auto out = co_await c->open_uni();
    CO_ASSERT_OK(out);
    const Bytes rest = pattern(200'000, 3);
    co_await write_past_a_gap(*peers.net, clock, peers.a.address, peers.b.address, open, *out, rest);
    out->finish();
    co_await clock.sleep_for(20ms);
    // What the sender's window let through past the gap (some 60 KB).
    EXPECT_GE(s->stack_bytes_read(), idle + 32 * 1024) << "idle at " << idle;

    peers.net->connect(peers.a.address, peers.b.address, open);
    auto in = co_await s->accept_uni();
    CO_ASSERT_OK(in);
    auto got = co_await in->read_to_end(1 << 20);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->size(), rest.size() + 1) << "all of it, once the gap filled";
  });
}

// A peer that sends a byte past a gap on each of many streams makes the
// stack keep a piece of a stream's buffer for each byte. Without a reading
// bound, 256 streams hold some 2 MiB for a few KB sent; with the bound no
// honest peer comes near, the connection is closed as the bytes arrive.
TEST(StackMemory, BytesSentAPiecePastGapsCloseAConnectionPastItsReadingBound) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "bounded" : "unbounded");
    base::ManualClock clock;
    run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
      LinkDirection open;
      open.delay = 10ms;
      TransportConfig t;
      if (bounded) t.reading_held = kHonestReadingBound;
      TwoPeers peers(ex, clock, 11, open, t);
      auto [c, s] = co_await peers.connect();
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      const std::size_t sent = co_await write_bytes_past_gaps(*peers.net, clock, peers.a.address, peers.b.address, open, *c, 256);
      if (!bounded) {
        EXPECT_GE(s->stack_bytes_read(), 2'000'000u) << "for " << sent << " bytes sent";
        EXPECT_LT(sent, 20'000u);
        co_return;
      }
      auto ended = co_await base::with_timeout(clock, 1s, s->closed());
      CO_ASSERT(ended);
      const auto* lost = ended->find<ConnectionLost>();
      CO_ASSERT(lost);
      EXPECT_FALSE(lost->by_peer);
      auto far = co_await base::with_timeout(clock, 1s, c->closed());
      EXPECT_TRUE(far) << "the peer is told";
    });
  }
}

// An honest peer on a fast lossy path (100 Mbit/s, 50 ms each way, 2 % of
// datagrams lost) sending four lanes at once at a server with a relay's
// windows and the reading bound: bytes wait past gaps all along, within
// the bound, and every byte arrives.
TEST(StackMemory, AnHonestPeerOnAFastLossyPathStaysWithinTheReadingBound) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LinkDirection lossy;
    lossy.delay = 50ms;
    lossy.rate = 100'000'000;
    lossy.loss = 0.02;
    TransportConfig relay_like;
    relay_like.max_remote_uni_streams = 256;
    relay_like.stream_receive_window = 256 * 1024;
    relay_like.stream_receive_window_max = 2 * 1024 * 1024;
    relay_like.reading_held = kHonestReadingBound;
    TwoPeers peers(ex, clock, 13, lossy, relay_like);
    auto [c, s] = co_await peers.connect();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    constexpr int kLanes = 4;
    constexpr std::size_t kLane = 2'000'000;
    std::size_t most = 0;
    bool done = false;
    auto watch = [&]() -> asio::awaitable<void> {
      while (!done) {
        most = std::max(most, s->stack_bytes_read());
        co_await clock.sleep_for(1ms);
      }
    };
    auto send = [&](int i) -> asio::awaitable<void> {
      auto out = co_await c->open_uni();
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(co_await out->write(pattern(kLane, static_cast<std::uint8_t>(i))));
      out->finish();
    };
    int whole = 0;
    auto receive = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kLanes; ++i) {
        auto in = co_await s->accept_uni();
        CO_ASSERT_OK(in);
        auto got = co_await in->read_to_end(2 * kLane);
        CO_ASSERT_OK(got);
        whole += got->size() == kLane && *got == pattern(kLane, (*got)[0]);
      }
      done = true;
    };
    co_await (watch() && send(0) && send(1) && send(2) && send(3) && receive());
    EXPECT_EQ(whole, kLanes);
    EXPECT_GT(most, 200'000u) << "bytes waited past gaps";
    ::testing::Test::RecordProperty("most_held_reading", std::to_string(most));
    std::printf("held reading the peer's packets at most: %zu bytes\n", most);
  });
}

// An honest peer with as many lanes open as a relay lets it, each with a
// small piece sent and none ended (a host's video frames and file lanes as
// they begin), on a path that loses 2 % of its datagrams: the streams' state
// and the pieces waiting past gaps stay within the reading bound, and the
// connection stays open.
TEST(StackMemory, ManySmallLanesOpenAtOnceStayWithinTheReadingBound) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LinkDirection lossy;
    lossy.delay = 25ms;
    lossy.loss = 0.02;
    TransportConfig relay_like;
    relay_like.max_remote_uni_streams = 256;
    relay_like.reading_held = kHonestReadingBound;
    TwoPeers peers(ex, clock, 17, lossy, relay_like);
    auto [c, s] = co_await peers.connect();
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes piece = pattern(40, 1);
    std::vector<SendStream> outs;
    std::size_t most = 0;
    for (int i = 0; i < 256; ++i) {
      auto out = co_await c->open_uni();
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(co_await out->write(piece));
      outs.push_back(std::move(*out));
      most = std::max(most, s->stack_bytes_read());
    }
    std::vector<RecvStream> ins;
    for (int i = 0; i < 256; ++i) {
      auto in = co_await base::with_timeout(clock, 10s, s->accept_uni());
      CO_ASSERT_OK(in);
      Bytes got(piece.size());
      CO_ASSERT_OK(co_await in->read_exact(got));
      EXPECT_TRUE(got == piece);
      ins.push_back(std::move(*in));
      most = std::max(most, s->stack_bytes_read());
    }
    // Still open: a piece on each lane arrives.
    for (auto& out : outs) CO_ASSERT_OK(co_await out.write(piece));
    for (auto& in : ins) {
      Bytes got(piece.size());
      CO_ASSERT_OK(co_await in.read_exact(got));
    }
    std::printf("held reading the peer's packets at most: %zu bytes\n", most);
  });
}

}  // namespace
}  // namespace quillet::link::quic
