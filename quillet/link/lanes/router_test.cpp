// Lanes over a loopback QUIC connection: opening, headers and their
// deadlines, routing, parking, datagrams and the direct acceptor. Deadlines
// run on a manual clock; the connection itself on real time.
#include "quillet/link/lanes/router.hpp"

#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::lanes {
namespace {

namespace asio = boost::asio;
using namespace quic::test;

struct Wire {
  Peer a, b;
  quic::Connection out, in;  // a's connection to b, and b's end of it
};

asio::awaitable<bool> connect(asio::any_io_executor ex, Wire& w, quic::TransportConfig client,
                              quic::TransportConfig server) {
  w.a = Peer::make(ex);
  w.b = Peer::make(ex);
  w.b.serve(server);
  const auto dial = w.a.dial_config(w.b.cert.fingerprint, client);
  auto [c, s] = co_await (w.a.endpoint->connect(w.b.address, dial) && accept_one(*w.b.endpoint));
  if (!c || !s) co_return false;
  w.out = std::move(*c);
  w.in = std::move(*s);
  co_return true;
}

// Waits in real time for `pred`, up to 15 s: a loaded machine can take
// seconds, and a wait that never ends still fails within run()'s bound.
template <class P>
asio::awaitable<bool> eventually(P pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) co_return true;
    co_await sleep(5ms);
  }
  co_return pred();
}

Bytes header(std::uint64_t sid, std::uint8_t code) {
  Bytes h(9);
  base::store_le(h.data(), sid);
  h[8] = code;
  return h;
}

// Writes raw bytes on a new stream; keeps the stream so it is not finished.
asio::awaitable<quic::SendStream> raw_stream(quic::Connection& c, const Bytes& bytes) {
  auto s = co_await c.open_uni();
  EXPECT_TRUE(s);
  EXPECT_TRUE(co_await s->write(bytes));
  co_return std::move(*s);
}

// True once the peer has stopped the stream (a write then fails).
asio::awaitable<bool> stopped(quic::SendStream& s) {
  const Bytes more(1, 0);
  for (int i = 0; i < 400; ++i) {
    auto w = co_await s.write(more);
    if (!w) co_return w.error().has<quic::StreamStopped>();
    co_await sleep(5ms);
  }
  co_return false;
}

TEST(Lanes, OpenedLanesCarryTheirHeaderAndBadHeadersAreStopped) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wire>();
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *w, defaults, defaults));
    base::ManualClock clock;
    auto lane = co_await open_lane(w->out, 0x0102030405060708, LaneKind::video(3), clock);
    CO_ASSERT_OK(lane);
    auto in = co_await w->in.accept_uni();
    CO_ASSERT_OK(in);
    auto got = co_await read_lane_header(std::move(*in), clock);
    CO_ASSERT(got);
    EXPECT_EQ(got->session_id, 0x0102030405060708u);
    EXPECT_EQ(got->kind, LaneKind::video(3));

    // Unknown codes, and a header that does not come within 5 s.
    for (std::uint8_t code : {7, 255}) {
      auto s = co_await raw_stream(w->out, header(1, code));
      auto bad = co_await w->in.accept_uni();
      CO_ASSERT_OK(bad);
      EXPECT_FALSE(co_await read_lane_header(std::move(*bad), clock)) << int(code);
      EXPECT_TRUE(co_await stopped(s)) << int(code);
    }
    auto slow = co_await raw_stream(w->out, Bytes(8, 1));
    auto pending = co_await w->in.accept_uni();
    CO_ASSERT_OK(pending);
    std::optional<std::optional<LaneHeader>> result;
    auto reader = base::spawn(ex, [&, s = std::move(*pending)]() mutable -> base::Awaitable<void> {
      result = co_await read_lane_header(std::move(s), clock);
    });
    // The clock moves once the reader's deadline is on it.
    CO_ASSERT(co_await eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(kLaneHeaderLimit - 1ns);
    co_await sleep(20ms);
    EXPECT_FALSE(result) << "still within its 5 s";
    clock.advance(1ns);
    CO_ASSERT(co_await eventually([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_TRUE(co_await stopped(slow));
  });
}

TEST(Lanes, OpeningAndHeaderWritesHaveFiveSecondDeadlines) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    base::ManualClock clock;
    // One stream is all this peer allows: a second lane can't be opened.
    quic::TransportConfig one_stream;
    one_stream.max_remote_uni_streams = 1;
    auto narrow = std::make_unique<Wire>();
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *narrow, defaults, one_stream));
    auto only = co_await open_lane(narrow->out, 1, LaneKind::control(), clock);
    CO_ASSERT_OK(only);
    std::optional<base::Result<quic::SendStream>> second;
    auto opener = base::spawn(ex, [&]() -> base::Awaitable<void> {
      second = co_await open_lane(narrow->out, 1, LaneKind::control(), clock);
    });
    CO_ASSERT(co_await eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(kLaneOpenLimit - 1ns);
    co_await sleep(20ms);
    EXPECT_FALSE(second);
    clock.advance(1ns);
    CO_ASSERT(co_await eventually([&] { return second.has_value(); }));
    CO_ASSERT(!*second);
    EXPECT_EQ(second->error().message(), "timed out opening a session lane");

    // This peer never reads, and a first lane fills the send window: the
    // next lane's header can't be written.
    quic::TransportConfig small_send, small_receive;
    small_send.send_window = 64 * 1024;
    small_receive.stream_receive_window = 16 * 1024;
    auto full = std::make_unique<Wire>();
    CO_ASSERT(co_await connect(ex, *full, small_send, small_receive));
    auto first = co_await open_lane(full->out, 1, LaneKind::bulk(), clock);
    CO_ASSERT_OK(first);
    auto filler = base::spawn(ex, [&]() -> base::Awaitable<void> {
      const Bytes lots(256 * 1024, 1);
      (void)co_await first->write(lots);
    });
    co_await sleep(50ms);
    std::optional<base::Result<quic::SendStream>> blocked;
    auto writer = base::spawn(ex, [&]() -> base::Awaitable<void> {
      blocked = co_await open_lane(full->out, 1, LaneKind::control(), clock);
    });
    // Its opening, which has room here, passes at once; then its header
    // write waits, its deadline on the clock.
    CO_ASSERT(co_await eventually([&] { return clock.sleepers() == 1; }));
    co_await sleep(50ms);
    EXPECT_FALSE(blocked);
    CO_ASSERT(clock.sleepers() == 1);
    clock.advance(kLaneHeaderLimit);
    CO_ASSERT(co_await eventually([&] { return blocked.has_value(); }));
    CO_ASSERT(!*blocked);
    EXPECT_EQ(blocked->error().message(), "timed out writing a session header");
  });
}

// A router on b's end of the connection, fed by lanes that a opens.
struct Routed {
  std::unique_ptr<Wire> wire = std::make_unique<Wire>();
  base::ManualClock clock;
  std::shared_ptr<LaneRouter> router;
};

void start_router(const asio::any_io_executor& ex, Routed& r) {
  r.router = LaneRouter::create(ex, r.wire->in, r.clock);
}

// The first byte after the header of each lane waiting in `rx`.
asio::awaitable<std::vector<int>> tags(base::Receiver<IncomingLane>& rx) {
  std::vector<int> out;
  while (auto lane = rx.try_recv()) {
    std::uint8_t b = 0;
    EXPECT_TRUE(co_await lane->stream.read_exact(std::span(&b, 1)));
    out.push_back(b);
  }
  co_return out;
}

Bytes tagged(std::uint64_t sid, std::uint8_t code, std::uint8_t tag) {
  Bytes b = header(sid, code);
  b.push_back(tag);
  return b;
}

TEST(LaneRouter, ParkedLanesKeepTenSecondsAndSixteenPlaces) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    std::vector<quic::SendStream> keep;
    // Lane 1 for session 5 arrives; 10 s later it is still parked.
    keep.push_back(co_await raw_stream(r.wire->out, tagged(5, 0, 1)));
    CO_ASSERT(co_await eventually([&] { return r.router->parked() == 1; }));
    r.clock.advance(kParkedLaneLife);
    // Another parking prunes nothing yet: lane 1 is exactly 10 s old.
    keep.push_back(co_await raw_stream(r.wire->out, tagged(6, 0, 2)));
    CO_ASSERT(co_await eventually([&] { return r.router->parked() == 2; }));
    {
      auto s5 = SessionLanes::create(r.router, 5);
      auto early = co_await tags(s5.lane(LaneKind::control()));
      EXPECT_EQ(early, std::vector<int>{1});
    }
    // Lane 3 for session 7 becomes 10 s + 1 ns old and is dropped at the next parking.
    keep.push_back(co_await raw_stream(r.wire->out, tagged(7, 1, 3)));
    CO_ASSERT(co_await eventually([&] { return r.router->parked() == 2; }));
    r.clock.advance(kParkedLaneLife + 1ns);
    keep.push_back(co_await raw_stream(r.wire->out, tagged(8, 1, 4)));
    CO_ASSERT(co_await eventually([&] { return r.router->parked() == 1; }));
    EXPECT_TRUE(co_await stopped(keep[2]));
    // Seventeen fresh lanes of session 9: the first is pushed out.
    for (std::uint8_t i = 0; i < 17; ++i) {
      keep.push_back(co_await raw_stream(r.wire->out, tagged(9, 6, static_cast<std::uint8_t>(10 + i))));
      co_await sleep(3ms);  // in this order
    }
    EXPECT_TRUE(co_await stopped(keep[3])) << "session 8's lane went first";
    EXPECT_TRUE(co_await stopped(keep[4])) << "then session 9's oldest";
    CO_ASSERT(co_await eventually([&] { return r.router->parked() == kParkedLanes; }));
    auto s9 = SessionLanes::create(r.router, 9);
    std::vector<int> want;
    for (int t = 11; t <= 26; ++t) want.push_back(t);
    auto delivered = co_await tags(s9.lane(LaneKind::file()));
    EXPECT_EQ(delivered, want);
    EXPECT_EQ(r.router->parked(), 0u);
  });
}

TEST(LaneRouter, ASecondRegistrationReplacesTheFirst) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    auto first = std::make_unique<SessionLanes>(SessionLanes::create(r.router, 5));
    auto second = SessionLanes::create(r.router, 5);
    first.reset();  // its going must not unregister the second
    auto s = co_await raw_stream(r.wire->out, tagged(5, 1, 42));
    CO_ASSERT(co_await eventually([&] { return second.lane(LaneKind::bulk()).queued() == 1; }));
    auto second_got = co_await tags(second.lane(LaneKind::bulk()));
    EXPECT_EQ(second_got, std::vector<int>{42});
    EXPECT_EQ(r.router->parked(), 0u);
  });
}

TEST(LaneRouter, DatagramsGoToTheirSessionsQueueByKind) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    auto s = SessionLanes::create(r.router, 77);
    auto dgram = [](std::uint64_t sid, std::size_t size, std::uint8_t kind) {
      Bytes d(size, 0);
      base::store_le(d.data(), sid);
      if (size > 8) d[8] = kind;
      return d;
    };
    // Dropped: 8 bytes, an unknown kind, another session.
    CO_ASSERT(r.wire->out.send_datagram(dgram(77, 8, 0)));
    CO_ASSERT(r.wire->out.send_datagram(dgram(77, 20, 2)));
    CO_ASSERT(r.wire->out.send_datagram(dgram(78, 20, 0)));
    // Twenty audio and seventy control datagrams before the session reads any.
    for (int i = 0; i < 20; ++i) {
      CO_ASSERT(r.wire->out.send_datagram(dgram(77, 9, 0)));
      co_await sleep(1ms);
    }
    for (int i = 0; i < 70; ++i) {
      CO_ASSERT(r.wire->out.send_datagram(dgram(77, 9, 1)));
      co_await sleep(1ms);
    }
    CO_ASSERT(co_await eventually([&] { return s.control_datagrams().queued() == kControlDatagramQueue; }));
    co_await sleep(50ms);
    EXPECT_EQ(s.audio().queued(), kAudioDatagramQueue);
    EXPECT_EQ(s.control_datagrams().queued(), kControlDatagramQueue);
    auto a = s.audio().try_recv();
    CO_ASSERT(a);
    EXPECT_EQ(*a, dgram(77, 9, 0)) << "the whole datagram, header included";
    auto c = s.control_datagrams().try_recv();
    CO_ASSERT(c);
    EXPECT_EQ(c->source, LaneSource::Relay);
  });
}

TEST(LaneRouter, ALaneForAGoneSessionIsStopped) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    auto s = SessionLanes::create(r.router, 5);
    s.lane(LaneKind::video(0)).close();  // the session stopped listening
    auto out = co_await raw_stream(r.wire->out, tagged(5, 2, 1));
    EXPECT_TRUE(co_await stopped(out));
  });
}

TEST(Lanes, TheDirectAcceptorTakesOnlyItsSessionsLanesAndDatagrams) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;  // the router only lends its executor and clock here
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    r.router->close();
    co_await sleep(20ms);
    auto s = SessionLanes::create(r.router, 5);
    // The direct path code accepted the first stream itself.
    auto first_out = co_await raw_stream(r.wire->out, tagged(5, 0, 1));
    auto first = co_await r.wire->in.accept_uni();
    CO_ASSERT_OK(first);
    auto acceptor = base::spawn(ex, accept_direct_lanes(r.wire->in, 5, std::move(*first), s.senders(), r.clock));
    auto foreign = co_await raw_stream(r.wire->out, tagged(6, 0, 2));
    auto own = co_await raw_stream(r.wire->out, tagged(5, 0, 3));
    EXPECT_TRUE(co_await stopped(foreign)) << "another session's id on this connection";
    Bytes d(9, 0);
    base::store_le(d.data(), std::uint64_t{5});
    d[8] = 1;
    CO_ASSERT(r.wire->out.send_datagram(d));
    base::store_le(d.data(), std::uint64_t{6});
    CO_ASSERT(r.wire->out.send_datagram(d));
    CO_ASSERT(co_await eventually([&] { return s.lane(LaneKind::control()).queued() == 2; }));
    std::vector<IncomingLane> lanes;
    while (auto l = s.lane(LaneKind::control()).try_recv()) lanes.push_back(std::move(*l));
    for (auto& l : lanes) EXPECT_EQ(l.source, LaneSource::Direct);
    CO_ASSERT(co_await eventually([&] { return s.control_datagrams().queued() == 1; }));
    co_await sleep(30ms);
    EXPECT_EQ(s.control_datagrams().queued(), 1u);
    EXPECT_EQ(s.control_datagrams().try_recv()->source, LaneSource::Direct);
  });
}

// Stopping an acceptor is how every connection's lanes end, traffic or
// not: a stop that found both of its loops between two waits was logged as
// a failed task.
TEST(Lanes, AStoppedAcceptorIsNoFailure) {
  base::testing::LogCapture log;
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Routed r;
    const quic::TransportConfig defaults;
    CO_ASSERT(co_await connect(ex, *r.wire, defaults, defaults));
    start_router(ex, r);
    auto s = SessionLanes::create(r.router, 5);
    // Stopped while lanes and datagrams keep coming, at each step of its turns.
    Bytes d(9, 0);
    base::store_le(d.data(), std::uint64_t{5});
    d[8] = 1;
    for (int round = 0; round < 200; ++round) {
      auto acceptor = base::spawn(ex, accept_direct_lanes(r.wire->in, 5, std::nullopt, s.senders(), r.clock), "acceptor");
      for (int i = 0; i < 3; ++i) {
        (void)r.wire->out.send_datagram(d);
        auto o = co_await r.wire->out.open_uni();
        if (o) (void)co_await o->write(header(5, 0));
      }
      for (int i = 0; i < round % 20; ++i) co_await asio::post(ex, asio::use_awaitable);
      acceptor.cancel();
      co_await acceptor.wait();
      while (s.control_datagrams().try_recv()) {}
      while (s.lane(LaneKind::control()).try_recv()) {}
    }
  },
      1, 60s);  // six hundred streams: seconds of work under the sanitizers, more on a busy machine
  EXPECT_EQ(log.lines_with("failed"), std::vector<std::string>{});
}

TEST(Lanes, AwaitingThePeersLane) {
  asio::io_context io;
  base::ManualClock clock;
  auto [tx, rx] = base::unbounded_channel<IncomingLane>(io.get_executor());
  std::optional<base::Result<IncomingLane>> got;
  auto waiter = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    got = co_await await_peer_lane(rx, clock.now() + kPeerLaneWait, clock);
  });
  io.poll();
  clock.advance(kPeerLaneWait - 1ns);
  io.restart();
  io.poll();
  EXPECT_FALSE(got);
  clock.advance(1ns);
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message(), "the peer didn't open its lane");

  got.reset();
  auto ended = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    got = co_await await_peer_lane(rx, clock.now() + kPeerLaneWait, clock);
  });
  io.restart();
  io.poll();
  { auto gone = std::move(tx); }
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message(), "the session ended");
}

}  // namespace
}  // namespace quillet::link::lanes
