// The in-memory link on its own, then endpoints over it on the manual clock.
#include "quillet/link/quic/memory_link.hpp"

#include <boost/asio/io_context.hpp>

#include "quillet/base/bytes.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::quic {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Fate = LinkEvent::Fate;

udp::endpoint at(const char* ip, unsigned short port = 4433) { return {asio::ip::make_address(ip), port}; }

// Sends `count` datagrams of `size` bytes from a to b at once and runs the
// network until they are through; returns what became of each.
std::vector<LinkEvent> burst(const LinkDirection& link, int count, std::size_t size, std::uint64_t seed,
                             std::vector<Bytes>* arrived = nullptr) {
  base::ManualClock clock;
  asio::io_context io;
  auto net = MemoryNetwork::create(io.get_executor(), clock, seed);
  std::vector<LinkEvent> events;
  net->observe([&](const LinkEvent& e) { events.push_back(e); });
  const auto a = at("192.0.2.1"), b = at("192.0.2.2");
  net->connect(a, b, link);
  auto sa = net->bind(a).value();
  auto sb = net->bind(b).value();
  for (int i = 0; i < count; ++i) {
    Bytes d(size, static_cast<std::uint8_t>(i));
    EXPECT_EQ(sa->send_segments(b, d, size).value(), size);
  }
  for (;;) {
    io.restart();
    io.poll();
    const auto next = clock.next_deadline();
    if (!next) break;
    clock.advance(*next - clock.now());
  }
  std::array<std::uint8_t, 2048> buf;
  std::array<Received, 1> got;
  while (sb->receive(buf, buf.size(), got) == 1)
    if (arrived) arrived->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got[0].size));
  return events;
}

std::size_t count(const std::vector<LinkEvent>& events, Fate fate) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.fate == fate; }));
}

// Delay and rate set each arrival exactly; a full queue drops, in order.
TEST(MemoryLink, DelayRateAndQueueLimit) {
  LinkDirection link;
  link.delay = 30ms;
  link.rate = 8'000'000;      // 1000 bytes per millisecond
  link.queue_limit = 10'000;  // ten datagrams waiting
  std::vector<Bytes> arrived;
  const auto events = burst(link, 20, 1000, 1, &arrived);
  ASSERT_EQ(events.size(), 20u);
  // The first leaves after its own millisecond; the queue holds ten,
  // counting the one on its way out.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i].fate, Fate::delivered) << i;
    EXPECT_EQ(events[i].arrival - events[i].sent, 30ms + std::chrono::milliseconds(i + 1)) << i;
  }
  EXPECT_EQ(count(events, Fate::queue_full), 10u);
  ASSERT_EQ(arrived.size(), 10u);
  for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i][0], i) << "in order";
}

// Loss and reordering follow the seed: about the rate asked for, the same
// for the same seed, different for another.
TEST(MemoryLink, LossAndReorderingFollowTheSeed) {
  LinkDirection link;
  link.delay = 10ms;
  link.rate = 80'000'000;
  link.loss = 0.1;
  link.reorder = 0.2;
  link.reorder_delay = 5ms;
  std::vector<Bytes> arrived;
  const auto events = burst(link, 2000, 100, 42, &arrived);
  EXPECT_NEAR(static_cast<double>(count(events, Fate::lost)), 200.0, 60.0);
  std::size_t overtaken = 0;
  for (std::size_t i = 1; i < arrived.size(); ++i) overtaken += arrived[i][0] != static_cast<std::uint8_t>(arrived[i - 1][0] + 1);
  EXPECT_GT(overtaken, 100u);
  EXPECT_EQ(arrived.size(), count(events, Fate::delivered));
  EXPECT_EQ(burst(link, 2000, 100, 42), events);
  EXPECT_NE(burst(link, 2000, 100, 43), events);
}

TEST(MemoryLink, NoRouteNoDuplicateAddress) {
  base::ManualClock clock;
  asio::io_context io;
  auto net = MemoryNetwork::create(io.get_executor(), clock, 1);
  std::vector<LinkEvent> events;
  net->observe([&](const LinkEvent& e) { events.push_back(e); });
  auto s = net->bind(at("192.0.2.1")).value();
  EXPECT_FALSE(net->bind(at("192.0.2.1")));
  const Bytes d(10);
  EXPECT_TRUE(s->send_segments(at("192.0.2.9"), d, d.size()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fate, Fate::no_route);
  s.reset();
  EXPECT_TRUE(net->bind(at("192.0.2.1"))) << "free again once closed";
}

// ---- endpoints over the link ------------------------------------------------

struct Network {
  base::ManualClock& clock;
  base::SeededRandom random;
  std::shared_ptr<MemoryNetwork> net;
  std::vector<LinkEvent> events;
  Network(base::ManualClock& c, asio::any_io_executor ex, std::uint64_t seed)
      : clock(c), random(seed), net(MemoryNetwork::create(ex, c, seed)) {
    net->observe([this](const LinkEvent& e) { events.push_back(e); });
  }
  ~Network() { net->observe(nullptr); }
  EndpointContext context() { return {clock, random}; }
};

// The same certificates in every run, so that two runs differ in nothing
// but what TLS draws for itself.
const SelfSignedCertificate& cert(int which) {
  static const SelfSignedCertificate certs[] = {*make_self_signed_certificate("quillet"),
                                                *make_self_signed_certificate("quillet"),
                                                *make_self_signed_certificate("quillet")};
  return certs[which];
}

struct Transfer {
  Bytes received;
  base::Duration took{};
  std::vector<LinkEvent> events;
};

// One stream of `size` bytes from a client to a server over `link`.
Transfer send_stream(const LinkDirection& link, std::size_t size, std::uint64_t seed) {
  base::ManualClock clock;
  Transfer out;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, seed);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
    n.net->connect(a.address, b.address, link);
    b.serve();
    ClientConfig dial = a.dial_config(b.cert.fingerprint);
    dial.identity.reset();
    const auto started = clock.now();
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes data = pattern(size, 3);
    auto send = [&]() -> asio::awaitable<Result<void>> {
      auto opened = co_await c->open_uni();
      auto out = QUILLET_CO_TRY(std::move(opened));
      auto written = co_await out.write(data);
      QUILLET_CO_TRY(std::move(written));
      out.finish();
      co_return Result<void>{};
    };
    auto receive = [&]() -> asio::awaitable<Result<Bytes>> {
      auto accepted = co_await s->accept_uni();
      auto in = QUILLET_CO_TRY(std::move(accepted));
      co_return co_await in.read_to_end(size);
    };
    auto [sent, got] = co_await (send() && receive());
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(got);
    out.received = std::move(*got);
    out.took = clock.now() - started;
    out.events = n.events;
  });
  return out;
}

LinkDirection slow_lossy_path() {
  LinkDirection link;
  link.delay = 30ms;
  link.rate = 10'000'000;
  link.queue_limit = 256'000;
  link.loss = 0.01;
  return link;
}

// 3 MB over 30 ms, 10 Mbit/s and 1 % loss arrive intact in virtual time, at
// close to the link's rate.
TEST(VirtualLink, StreamOverASlowLossyPath) {
  constexpr std::size_t kSize = 3'000'000;
  const Transfer first = send_stream(slow_lossy_path(), kSize, 7);
  ASSERT_EQ(first.received.size(), kSize);
  EXPECT_TRUE(first.received == pattern(kSize, 3));
  EXPECT_GT(first.took, 2400ms) << "no faster than the rate";
  EXPECT_LT(first.took, 6s);
  EXPECT_GT(count(first.events, Fate::lost), 10u);
}

// A second run with the seed sends the same packets at the same times with
// the same fates, losses among them. A test of its own, on less data: the
// two runs and the one above are seconds of work each under the sanitizers.
TEST(VirtualLink, AStreamOverALossyPathRunsTheSameForTheSameSeed) {
  constexpr std::size_t kSize = 1'000'000;
  const Transfer first = send_stream(slow_lossy_path(), kSize, 7);
  ASSERT_EQ(first.received.size(), kSize);
  EXPECT_GT(count(first.events, Fate::lost), 0u);
  const Transfer second = send_stream(slow_lossy_path(), kSize, 7);
  EXPECT_EQ(second.took, first.took);
  EXPECT_TRUE(second.events == first.events);
}

TEST(VirtualLink, IdleTimeoutAndKeepAliveOnTheManualClock) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, 1);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
    LinkDirection link;
    link.delay = 20ms;
    n.net->connect(a.address, b.address, link);
    TransportConfig quiet;  // the relay's ten seconds
    quiet.keep_alive = 0ms;
    TransportConfig chatty;
    b.serve(quiet);
    const ClientConfig dial_quiet = a.dial_config(b.cert.fingerprint, quiet);
    const ClientConfig dial_chatty = a.dial_config(b.cert.fingerprint, chatty);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial_quiet) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    auto [k, ks] = co_await (a.endpoint->connect(b.address, dial_chatty) && accept_one(*b.endpoint));
    CO_ASSERT_OK(k);
    CO_ASSERT_OK(ks);
    const auto started = clock.now();
    base::Error why = co_await c->closed();
    const auto idle = clock.now() - started;
    const ConnectionLost* lost = why.find<ConnectionLost>();
    CO_ASSERT(lost != nullptr);
    EXPECT_TRUE(lost->idle) << why.chain_text();
    EXPECT_GE(idle, 9900ms);
    EXPECT_LT(idle, 11s);
    // The other one sends a keep-alive every two seconds and stays.
    co_await clock.sleep_for(30s);
    const Bytes one{1};
    EXPECT_TRUE(k->send_datagram(one)) << "kept alive";
  });
}

// Datagrams that find the link's queue full are gone: what arrives comes in
// the order sent, each once, while a stream beside them still arrives whole.
TEST(VirtualLink, DatagramsBeyondTheQueueAreDropped) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, 3);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
    LinkDirection link;
    link.delay = 10ms;
    link.rate = 2'000'000;
    link.queue_limit = 6'000;
    n.net->connect(a.address, b.address, link);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    constexpr int kCount = 300;
    auto send = [&]() -> asio::awaitable<Result<void>> {
      auto opened = co_await c->open_uni();
      auto out = QUILLET_CO_TRY(std::move(opened));
      for (int i = 0; i < kCount; ++i) {
        Bytes d = pattern(1000, 0);
        base::store_le<std::uint32_t>(d.data(), static_cast<std::uint32_t>(i));
        QUILLET_CO_TRY(c->send_datagram(d));
        if (i % 10 == 0) {
          auto written = co_await out.write(d);
          QUILLET_CO_TRY(std::move(written));
        }
        co_await clock.sleep_for(1ms);  // 8 Mbit/s offered to a 2 Mbit/s link
      }
      out.finish();
      co_return Result<void>{};
    };
    std::vector<std::uint32_t> got;
    auto receive = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await base::with_timeout(clock, 2s, s->read_datagram());
        if (!d) co_return;
        got.push_back(base::load_le<std::uint32_t>(d->data()));
      }
    };
    auto stream = [&]() -> asio::awaitable<Result<Bytes>> {
      auto accepted = co_await s->accept_uni();
      auto in = QUILLET_CO_TRY(std::move(accepted));
      co_return co_await in.read_to_end(1'000'000);
    };
    auto [sent, whole] = co_await (send() && receive() && stream());
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(whole);
    EXPECT_EQ(whole->size(), 30'000u);
    EXPECT_GT(count(n.events, Fate::queue_full), 0u);
    EXPECT_GT(got.size(), 10u);
    EXPECT_LT(got.size(), static_cast<std::size_t>(kCount));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "each once";
  });
}

// A sender can ask for room in the datagram queue instead of pushing out
// the oldest: the wait ends once a write pass made room, or at its bound
// while nothing can leave.
TEST(VirtualLink, WaitForDatagramRoom) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, 9);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
    LinkDirection link;
    link.delay = 10ms;
    link.rate = 1'000'000;
    n.net->connect(a.address, b.address, link);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes d(1000, 1);
    int queued = 0;
    while (c->datagram_room(d.size())) {
      CO_ASSERT_OK(c->send_datagram(d));
      ++queued;
    }
    EXPECT_EQ(queued, 16) << "16 KiB of queue";
    CO_ASSERT_OK(co_await c->wait_datagram_room(d.size(), 40ms));
    EXPECT_TRUE(c->datagram_room(d.size()));

    // Nothing comes back any more: the congestion window fills, then the queue.
    link.loss = 1;
    n.net->connect(a.address, b.address, link);
    Result<void> room;
    base::TimePoint started;
    for (int i = 0; i < 1000 && room; ++i) {
      while (c->datagram_room(d.size())) CO_ASSERT_OK(c->send_datagram(d));
      started = clock.now();
      room = co_await c->wait_datagram_room(d.size(), 40ms);
    }
    CO_ASSERT(!room);
    EXPECT_NE(room.error().find<base::TimedOut>(), nullptr) << room.error().chain_text();
    EXPECT_EQ(clock.now() - started, 40ms);
  });
}

// A writer waiting for room on a stream waits for its bytes to leave; on an
// urgent stream, which no send window bounds, for them to be acknowledged.
TEST(VirtualLink, WaitForStreamRoomCountsWhatAnUrgentStreamHasNotHadAcknowledged) {
  for (bool urgent : {false, true}) {
    SCOPED_TRACE(urgent);
    base::ManualClock clock;
    run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Network n(clock, ex, 5);
      Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
      Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
      LinkDirection link;
      link.delay = 50ms;
      link.rate = 100'000'000;
      n.net->connect(a.address, b.address, link);
      b.serve();
      const ClientConfig dial = a.dial_config(b.cert.fingerprint);
      auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      auto opened = co_await c->open_uni();
      CO_ASSERT_OK(opened);
      if (urgent) opened->set_urgent();
      const Bytes data(8 * 1024, 7);
      CO_ASSERT_OK(co_await opened->write(data));
      const auto started = clock.now();
      CO_ASSERT_OK(co_await opened->wait_room(4 * 1024));
      if (urgent) {
        EXPECT_GE(clock.now() - started, 100ms) << "a round trip";
      } else {
        EXPECT_LT(clock.now() - started, 50ms) << "sent at once";
      }
    });
  }
}

// A reader that has read all of a stream's bytes and drops it before the
// stream's end arrives stops it; the stack then takes the end without a word
// to us. When the stop is lost on the way, the sender sees its end
// acknowledged first and, having nothing left to send, owes no reset. The
// stream must still make room for another.
TEST(VirtualLink, AStreamWhoseEndArrivesAfterItsReaderStoppedMakesRoom) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, 9);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(1));
    LinkDirection forward, back;
    forward.delay = back.delay = 20ms;
    n.net->connect(a.address, b.address, forward, back);
    TransportConfig few;
    few.max_remote_uni_streams = 4;
    b.serve(few);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes frame = pattern(1'000, 5);
    for (int i = 0; i < 10; ++i) {
      auto opened = co_await base::with_timeout(clock, 5s, c->open_uni());
      EXPECT_TRUE(opened) << "stream " << i << ": " << opened.error().chain_text();
      CO_ASSERT(opened);
      CO_ASSERT_OK(co_await opened->write(frame));
      back.loss = 1;
      n.net->connect(a.address, b.address, forward, back);
      {
        auto in = co_await s->accept_uni();
        CO_ASSERT_OK(in);
        Bytes got(frame.size());
        CO_ASSERT_OK(co_await in->read_exact(got));
        EXPECT_TRUE(got == frame);
      }  // dropped here, before its end arrives: stopped
      co_await clock.sleep_for(5ms);
      opened->finish();
      co_await clock.sleep_for(60ms);
      back.loss = 0;
      n.net->connect(a.address, b.address, forward, back);
      co_await clock.sleep_for(2s);
    }
  });
}

// A client and a server each on a link of their own to a relay in the
// middle, which copies one stream from the one to the other.
TEST(VirtualLink, RelayBetweenTwoLinks) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Network n(clock, ex, 5);
    Peer a = Peer::on(*n.net, ex, at("192.0.2.1"), n.context(), cert(0));
    Peer r = Peer::on(*n.net, ex, at("198.51.100.1"), n.context(), cert(1));
    Peer b = Peer::on(*n.net, ex, at("192.0.2.2"), n.context(), cert(2));
    LinkDirection near, far;
    near.delay = 5ms;
    far.delay = 40ms;
    far.rate = 20'000'000;
    far.loss = 0.02;
    n.net->connect(a.address, r.address, near);
    n.net->connect(r.address, b.address, far);
    r.serve();
    const ClientConfig a_dials = a.dial_config(r.cert.fingerprint);
    const ClientConfig b_dials = b.dial_config(r.cert.fingerprint);
    auto [ar, ra, br, rb] = co_await (a.endpoint->connect(r.address, a_dials) && accept_one(*r.endpoint) &&
                                      b.endpoint->connect(r.address, b_dials) && accept_one(*r.endpoint));
    CO_ASSERT_OK(ar);
    CO_ASSERT_OK(ra);
    CO_ASSERT_OK(br);
    CO_ASSERT_OK(rb);
    // Which accepted connection is whose: the remote address tells.
    Connection& from_a = ra->remote_address() == a.address ? *ra : *rb;
    Connection& to_b = ra->remote_address() == a.address ? *rb : *ra;
    const Bytes data = pattern(500'000, 9);
    auto send = [&]() -> asio::awaitable<Result<void>> {
      auto opened = co_await ar->open_uni();
      auto out = QUILLET_CO_TRY(std::move(opened));
      auto written = co_await out.write(data);
      QUILLET_CO_TRY(std::move(written));
      out.finish();
      co_return Result<void>{};
    };
    auto relay = [&]() -> asio::awaitable<Result<void>> {
      auto accepted = co_await from_a.accept_uni();
      auto in = QUILLET_CO_TRY(std::move(accepted));
      auto opened = co_await to_b.open_uni();
      auto out = QUILLET_CO_TRY(std::move(opened));
      std::vector<std::uint8_t> buf(16'384);
      for (;;) {
        auto n_read = co_await in.read(buf);
        const std::size_t got = QUILLET_CO_TRY(std::move(n_read));
        if (got == 0) break;
        auto written = co_await out.write(std::span(buf).first(got));
        QUILLET_CO_TRY(std::move(written));
      }
      out.finish();
      co_return Result<void>{};
    };
    auto receive = [&]() -> asio::awaitable<Result<Bytes>> {
      auto accepted = co_await br->accept_uni();
      auto in = QUILLET_CO_TRY(std::move(accepted));
      co_return co_await in.read_to_end(1'000'000);
    };
    auto [sent, relayed, got] = co_await (send() && relay() && receive());
    CO_ASSERT_OK(sent);
    CO_ASSERT_OK(relayed);
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
  });
}

}  // namespace
}  // namespace quillet::link::quic
