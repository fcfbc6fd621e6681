// The endpoint against hostile or broken networks and peers: garbage
// datagrams, lossy and rebinding paths, peers that push at the limits.
#include <array>
#include <functional>
#include <random>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::quic {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A UDP relay on 127.0.0.1 between one client and one server: the client
// talks to `address`, the relay talks to the server from a port of its own.
// It can drop datagrams, keep copies of them, and move to a new port (as a
// NAT does when its mapping changes).
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Whether to drop a datagram; `to_server` tells the direction.
  using DropRule = std::function<bool(bool to_server, std::span<const std::uint8_t>)>;

  static std::shared_ptr<Relay> start(asio::any_io_executor ex, udp::endpoint server) {
    auto r = std::shared_ptr<Relay>(new Relay(ex, server));
    r->address = r->front_.local_endpoint();
    asio::co_spawn(ex, r->pump_front(), asio::detached);
    asio::co_spawn(ex, r->pump_back(r->back_), asio::detached);
    return r;
  }

  // From now on the server sees the client at a new port; the old one is gone.
  void rebind() {
    auto old = back_;
    back_ = std::make_shared<udp::socket>(ex_, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    old->close();
    asio::co_spawn(ex_, pump_back(back_), asio::detached);
  }

  // Sends `d` to the server as if the client had.
  void inject(const Bytes& d) {
    boost::system::error_code ignored;
    back_->send_to(asio::buffer(d), server_, 0, ignored);
  }

  void stop() {
    boost::system::error_code ec;
    front_.close(ec);
    back_->close(ec);
  }

  udp::endpoint address;
  DropRule drop;
  std::vector<Bytes> copies;  // everything that passed, both ways
  bool keep_copies = false;

 private:
  Relay(asio::any_io_executor ex, udp::endpoint server)
      : ex_(ex),
        server_(server),
        front_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        back_(std::make_shared<udp::socket>(ex, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0})) {}

  bool pass(bool to_server, std::span<const std::uint8_t> d) {
    if (drop && drop(to_server, d)) return false;
    if (keep_copies) copies.emplace_back(d.begin(), d.end());
    return true;
  }

  asio::awaitable<void> pump_front() {
    auto self = shared_from_this();
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_ = from;
      boost::system::error_code ignored;
      if (pass(true, {buf.data(), n})) back_->send_to(asio::buffer(buf.data(), n), server_, 0, ignored);
    }
  }

  asio::awaitable<void> pump_back(std::shared_ptr<udp::socket> back) {
    auto self = shared_from_this();
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await back->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      if (pass(false, {buf.data(), n})) front_.send_to(asio::buffer(buf.data(), n), client_, 0, ignored);
    }
  }

  asio::any_io_executor ex_;
  udp::endpoint server_, client_;
  udp::socket front_;
  std::shared_ptr<udp::socket> back_;
};

// One stream each way and a datagram: the connection still works.
asio::awaitable<Result<void>> exchange(Connection& c, Connection& s) {
  auto opened = co_await c.open_uni();
  auto out = QUILLET_CO_TRY(std::move(opened));
  const Bytes data = pattern(20'000, 5);
  auto written = co_await out.write(data);
  QUILLET_CO_TRY(std::move(written));
  out.finish();
  auto accepted = co_await s.accept_uni();
  auto in = QUILLET_CO_TRY(std::move(accepted));
  auto read = co_await in.read_to_end(100'000);
  if (QUILLET_CO_TRY(std::move(read)) != data) co_return fail("the stream arrived changed");
  co_return Result<void>{};
}

// Datagrams of every size and shape (empty ones, random bytes, long and short
// headers, mutated copies of real packets with live connection IDs) leave the
// endpoint, its connection and its accept queue working.
TEST(Hostile, GarbageDatagramsHarmNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    auto relay = Relay::start(ex, b.address);
    relay->keep_copies = true;
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(relay->address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await exchange(*c, *s));
    relay->keep_copies = false;
    const std::vector<Bytes> real = relay->copies;
    CO_ASSERT(!real.empty());

    // The attacker sends from its own port, and the connection's own port.
    udp::socket attacker(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::mt19937 rng(12345);
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    auto send = [&](const Bytes& d, const udp::endpoint& to) {
      boost::system::error_code ignored;
      attacker.send_to(asio::buffer(d), to, 0, ignored);
    };
    for (int i = 0; i < 3000; ++i) {
      Bytes d;
      switch (i % 5) {
        case 0:  // random size and bytes, empty included
          d.resize(rng() % 1500);
          for (auto& x : d) x = byte();
          break;
        case 1:  // a long header, random lengths, half of them Initials of ours
          d.resize(1 + rng() % 1400);
          for (auto& x : d) x = byte();
          d[0] |= 0xc0;
          if (i % 2 && d.size() > 6) {
            d[0] &= 0xcf;
            d[1] = d[2] = d[3] = 0;
            d[4] = 1;
            d[5] = static_cast<std::uint8_t>(8 + rng() % 13);
          }
          break;
        case 2:  // a short header towards a live connection
        case 3:  // a real packet, mutated
        case 4: {
          d = real[rng() % real.size()];
          const int flips = 1 + static_cast<int>(rng() % 4);
          for (int f = 0; f < flips && !d.empty(); ++f) d[rng() % d.size()] ^= byte() | 1;
          if (rng() % 3 == 0 && !d.empty()) d.resize(rng() % d.size());
          break;
        }
      }
      send(d, b.address);
      send(d, a.address);
      if (i % 100 == 0) co_await sleep(1ms);
    }
    send(Bytes{}, b.address);
    co_await sleep(50ms);
    CO_ASSERT_OK(co_await exchange(*c, *s));
    CO_ASSERT_OK(co_await exchange(*s, *c));

    // A newcomer still gets in; what the garbage queued is refused.
    Peer n = Peer::make(ex);
    auto admit_newcomer = [&]() -> asio::awaitable<Result<Connection>> {
      for (;;) {
        auto in = co_await b.endpoint->accept();
        if (!in) co_return fail(std::move(in).error());
        if (in->remote_address() != n.address) {
          in->refuse();
          continue;
        }
        co_return co_await in->accept();
      }
    };
    const ClientConfig newcomer = n.dial_config(b.cert.fingerprint);
    auto [c2, s2] = co_await (n.endpoint->connect(b.address, newcomer) && admit_newcomer());
    CO_ASSERT_OK(c2);
    CO_ASSERT_OK(s2);
    CO_ASSERT_OK(co_await exchange(*c2, *s2));
    relay->stop();
  });
}


// The limit on the peer's streams counts streams open at once: streams that
// were read and dropped make room for new ones, streams that nobody accepted
// yet do not, so a peer can't queue more than the limit.
TEST(Hostile, StreamLimitCountsOpenStreamsOnly) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    TransportConfig few;
    few.max_remote_uni_streams = 4;
    b.serve(few);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);

    for (int i = 0; i < 20; ++i) {
      auto r = co_await (exchange(*c, *s) || sleep(3s));
      EXPECT_EQ(r.index(), 0u) << "stream " << i;
      CO_ASSERT(r.index() == 0);
      CO_ASSERT_OK(std::get<0>(r));
    }

    const Bytes one{1};
    for (int i = 0; i < 4; ++i) {
      auto out = co_await c->open_uni();
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(co_await out->write(one));
    }
    auto fifth = co_await (c->open_uni() || sleep(300ms));
    EXPECT_EQ(fifth.index(), 1u) << "four streams wait unaccepted: no room for a fifth";
    {
      auto in = co_await s->accept_uni();
      CO_ASSERT_OK(in);
      auto got = co_await in->read_to_end(10);
      CO_ASSERT_OK(got);
    }
    auto sixth = co_await (c->open_uni() || sleep(3s));
    EXPECT_EQ(sixth.index(), 0u) << "one was read and dropped: room for one more";
  });
}


// A stream its reader stopped before its end counts until the sender's
// reset (its answer to the stop) tells its final size; then it makes room.
TEST(Hostile, StoppedStreamsMakeRoomOnceTheSendersResetArrives) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    TransportConfig few;
    few.max_remote_uni_streams = 4;
    b.serve(few);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes some(100, 7);
    std::vector<SendStream> open;  // never finished: only the stop ends them
    for (int i = 0; i < 20; ++i) {
      auto out = co_await (c->open_uni() || sleep(3s));
      EXPECT_EQ(out.index(), 0u) << "stream " << i;
      CO_ASSERT(out.index() == 0);
      CO_ASSERT_OK(std::get<0>(out));
      CO_ASSERT_OK(co_await std::get<0>(out)->write(some));
      open.push_back(std::move(*std::get<0>(out)));
      auto in = co_await s->accept_uni();
      CO_ASSERT_OK(in);
      std::array<std::uint8_t, 10> head;
      CO_ASSERT_OK(co_await in->read_exact(head));
    }  // each reader drops its stream here, stopping it
  });
}


// Streams reset (by us, or by the peer's STOP_SENDING) while their packets
// are being lost: the stack may still resend lost pieces of a reset stream,
// so their bytes must outlive the reset (the sanitizer build sees it).
TEST(Hostile, ResetStreamsOnALossyPath) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    auto relay = Relay::start(ex, b.address);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(relay->address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    int n = 0;
    relay->drop = [&n](bool to_server, std::span<const std::uint8_t> d) {
      return to_server && d.size() > 1000 && ++n % 3 == 0;
    };
    const Bytes data = pattern(300'000, 3);
    for (int round = 0; round < 6; ++round) {
      auto out = co_await c->open_uni();
      CO_ASSERT_OK(out);
      CO_ASSERT_OK(co_await out->write(data));
      if (round % 2 == 0) out->reset(0);
      auto in = co_await s->accept_uni();
      CO_ASSERT_OK(in);
      if (round % 2 == 0) {
        auto got = co_await in->read_to_end(data.size());
        EXPECT_FALSE(got) << "reset";
      } else {
        in->stop(0);
      }
      co_await sleep(30ms);
    }
    co_await sleep(200ms);
    relay->drop = nullptr;
    CO_ASSERT_OK(co_await exchange(*c, *s));
    relay->stop();
  });
}


// A close reason longer than a packet is cut short; the peer still learns
// of the close at once, with the code and the start of the reason.
TEST(Hostile, HugeCloseReasonStillReachesThePeer) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const auto started = std::chrono::steady_clock::now();
    c->close(3, std::string(100'000, 'x'));
    base::Error why = co_await s->closed();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << why.chain_text();
    const ConnectionLost* lost = why.find<ConnectionLost>();
    CO_ASSERT(lost != nullptr);
    EXPECT_TRUE(lost->by_peer);
    EXPECT_EQ(lost->code, 3u);
    EXPECT_FALSE(lost->reason.empty());
    EXPECT_EQ(lost->reason, std::string(lost->reason.size(), 'x'));
  });
}


// Unread datagrams are bounded by the receive buffer even when they are
// empty; the oldest go first.
TEST(Hostile, EmptyDatagramsStillFillTheReceiveBuffer) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    TransportConfig small;
    small.datagram_receive_buffer = 6'400;
    b.serve(small);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    for (int i = 0; i < 40; ++i) {
      for (int j = 0; j < 50; ++j) CO_ASSERT_OK(c->send_datagram({}));
      co_await sleep(1ms);
    }
    const Bytes last{7};
    CO_ASSERT_OK(c->send_datagram(last));
    co_await sleep(100ms);
    std::size_t held = 0;
    for (;;) {
      auto d = co_await (s->read_datagram() || sleep(100ms));
      if (d.index() == 1) break;
      CO_ASSERT_OK(std::get<0>(d));
      ++held;
      if (*std::get<0>(d) == last) break;
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 6'400u / 64) << "each datagram takes room, whatever its size";
  });
}


// The client's address changes under a connection (a NAT gave it a new
// port): the server follows it there once the new path is validated.
TEST(Hostile, ServerFollowsAClientWhoseAddressChanged) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    auto relay = Relay::start(ex, b.address);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(relay->address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    CO_ASSERT_OK(co_await exchange(*c, *s));
    relay->rebind();
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ((exchange(*c, *s) && exchange(*s, *c)) || sleep(3s));
      CO_ASSERT(r.index() == 0);
      auto [up, down] = std::get<0>(std::move(r));
      CO_ASSERT_OK(up);
      CO_ASSERT_OK(down);
    }
    relay->stop();
  });
}


// Bytes in use by the whole process, as the allocator counts them.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A peer that sends its stream a byte per frame must not make us hold far
// more memory than the bytes waiting to be read.
TEST(Hostile, TinyStreamFramesCostAboutTheirBytes) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    auto out = co_await c->open_uni();
    CO_ASSERT_OK(out);
    const Bytes one{1};
    CO_ASSERT_OK(co_await out->write(one));
    auto in = co_await s->accept_uni();
    CO_ASSERT_OK(in);
    co_await sleep(50ms);
    constexpr std::size_t kBytes = 5'000;
    const std::size_t before = allocated_bytes();
    for (std::size_t i = 0; i < kBytes; ++i) CO_ASSERT_OK(co_await out->write(one));
    out->finish();
    // Counted once all is acknowledged: the sender's copies are gone, and
    // what is left is what the receiver holds.
    CO_ASSERT_OK(co_await out->done());
    const std::size_t grown = allocated_bytes() - std::min(before, allocated_bytes());
    auto got = co_await in->read_to_end(kBytes + 1);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->size(), kBytes + 1);
    EXPECT_LT(grown, 20 * kBytes) << "held while unread";
  },
      1, 60s);  // five thousand writes, each a packet: seconds under the sanitizers on a busy machine
}


// A datagram of a version nobody speaks, which a server answers with Version
// Negotiation: in order with what came before it on the socket.
Bytes unknown_version_probe() {
  Bytes d(1200, 0);
  d[0] = 0xc0;
  d[1] = 0x1a;  // a reserved version
  d[2] = 0x2a;
  d[3] = 0x3a;
  d[4] = 0x4a;
  d[5] = 8;   // destination connection ID, then
  d[14] = 8;  // source connection ID
  return d;
}

bool is_version_negotiation(std::span<const std::uint8_t> d) {
  return d.size() >= 5 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0;
}

// Packets replayed at a closing connection don't each draw a close packet:
// the answers thin out, as a flood of them would otherwise be reflected.
TEST(Hostile, ClosingConnectionAnswersReplaysSparingly) {
  // The server's time stands still: its closing period (three probe
  // timeouts) lasts as long as the replays take to arrive on a busy machine.
  base::ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex, "127.0.0.1", EndpointContext{.clock = clock});
    b.serve();
    auto relay = Relay::start(ex, b.address);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(relay->address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    relay->keep_copies = true;
    CO_ASSERT_OK(co_await exchange(*c, *s));
    relay->keep_copies = false;
    const std::vector<Bytes> replay = relay->copies;
    int answers = 0, probes_answered = 0;
    relay->drop = [&](bool to_server, std::span<const std::uint8_t> d) {
      if (!to_server) ++(is_version_negotiation(d) ? probes_answered : answers);
      return true;
    };
    s->close(0, "bye");
    // The replays go in batches that fit a socket's receive buffer, each
    // followed by a probe: once the probe's answer is back, so are the
    // answers to the replays before it.
    const Bytes probe = unknown_version_probe();
    for (int batch = 0, sent = 0; batch < 10; ++batch) {
      for (int i = 0; i < 50; ++i, ++sent) relay->inject(replay[static_cast<std::size_t>(sent) % replay.size()]);
      relay->inject(probe);
      CO_ASSERT(co_await until([&] { return probes_answered == batch + 1; }));
    }
    EXPECT_GT(answers, 1) << "the close, and an answer to replays";
    EXPECT_LE(answers, 1 + 12);
    relay->stop();
  });
}

}  // namespace
}  // namespace quillet::link::quic
