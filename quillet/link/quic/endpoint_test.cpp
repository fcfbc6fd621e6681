// Two of our endpoints over loopback.
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Each endpoint dials the other while accepting; both connections carry
// streams and datagrams both ways, and see the right certificates.
TEST(Endpoint, BothRolesOnOneSocketWithStreamsAndDatagrams) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    // Datagrams that are not QUIC (punches) are dropped without harm.
    const std::uint8_t punch[4] = {0, 0, 0, 0};
    CO_ASSERT(a.punch->send_to(punch, b.address));
    CO_ASSERT(b.punch->send_to(punch, a.address));
    a.serve(with_bidi(), pinned_to(b.cert.fingerprint));
    b.serve(with_bidi(), pinned_to(a.cert.fingerprint));

    const ClientConfig a_dials = a.dial_config(b.cert.fingerprint, with_bidi());
    const ClientConfig b_dials = b.dial_config(a.cert.fingerprint, with_bidi());
    auto [ab, ba, a_in, b_in] = co_await (a.endpoint->connect(b.address, a_dials) &&
                                          b.endpoint->connect(a.address, b_dials) &&
                                          accept_one(*a.endpoint) && accept_one(*b.endpoint));
    CO_ASSERT_OK(ab);
    CO_ASSERT_OK(ba);
    CO_ASSERT_OK(a_in);
    CO_ASSERT_OK(b_in);
    EXPECT_EQ(a.endpoint->local_endpoint()->port(), a.address.port());
    EXPECT_EQ(ab->alpn(), kAlpn);
    CO_ASSERT(!ab->peer_certificates().empty());
    EXPECT_EQ(sha256(ab->peer_certificates().front()), b.cert.fingerprint);
    CO_ASSERT(!b_in->peer_certificates().empty());
    EXPECT_EQ(sha256(b_in->peer_certificates().front()), a.cert.fingerprint);
    EXPECT_EQ(b_in->remote_address(), a.address);
    // Copies of a handle name its connection; two connections differ.
    const Connection copy = *ab;
    EXPECT_TRUE(copy == *ab);
    EXPECT_FALSE(*ab == *ba);
    EXPECT_FALSE(*ab == Connection{});
    EXPECT_TRUE(Connection{} == Connection{});

    // A unidirectional stream each way over each connection pair.
    const Bytes big = pattern(3'000'000, 1);
    auto send_all = [](Connection& c, const Bytes& data) -> asio::awaitable<Result<void>> {
      auto opened = co_await c.open_uni();
      auto s = QUILLET_CO_TRY(std::move(opened));
      auto written = co_await s.write(data);
      QUILLET_CO_TRY(std::move(written));
      s.finish();
      co_return Result<void>{};
    };
    auto recv_all = [](Connection& c) -> asio::awaitable<Result<Bytes>> {
      auto accepted = co_await c.accept_uni();
      auto s = QUILLET_CO_TRY(std::move(accepted));
      co_return co_await s.read_to_end(10'000'000);
    };
    const Bytes small = pattern(1000, 9);
    auto [s1, s2, r1, r2] = co_await (send_all(*ab, big) && send_all(*ba, small) &&
                                      recv_all(*b_in) && recv_all(*a_in));
    CO_ASSERT_OK(s1);
    CO_ASSERT_OK(s2);
    CO_ASSERT_OK(r1);
    CO_ASSERT_OK(r2);
    EXPECT_TRUE(*r1 == big);
    EXPECT_TRUE(*r2 == pattern(1000, 9));

    // A bidirectional exchange (the relay's control stream has this shape).
    auto bi = co_await ab->open_bi();
    CO_ASSERT_OK(bi);
    const Bytes hello{'h', 'i'};
    CO_ASSERT_OK(co_await bi->send.write(hello));
    auto peer_bi = co_await b_in->accept_bi();
    CO_ASSERT_OK(peer_bi);
    std::uint8_t got[2];
    CO_ASSERT_OK(co_await peer_bi->recv.read_exact(got));
    CO_ASSERT_OK(co_await peer_bi->send.write(std::span<const std::uint8_t>(got, 2)));
    std::uint8_t echo[2];
    CO_ASSERT_OK(co_await bi->recv.read_exact(echo));
    EXPECT_EQ(echo[0], 'h');

    // Datagrams both ways.
    EXPECT_GE(ab->max_datagram_size(), 1000u);
    const Bytes d1 = pattern(1000, 3), d2 = pattern(9, 4);
    CO_ASSERT_OK(ab->send_datagram(d1));
    CO_ASSERT_OK(b_in->send_datagram(d2));
    auto [g1, g2] = co_await (b_in->read_datagram() && ab->read_datagram());
    CO_ASSERT_OK(g1);
    CO_ASSERT_OK(g2);
    EXPECT_TRUE(*g1 == d1);
    EXPECT_TRUE(*g2 == d2);
    const Bytes too_big(ab->max_datagram_size() + 1);
    EXPECT_FALSE(ab->send_datagram(too_big));

    // Close with a reason: the peer learns code and reason.
    ba->close(7, "closed");
    base::Error why = co_await a_in->closed();
    const ConnectionLost* lost = why.find<ConnectionLost>();
    CO_ASSERT(lost != nullptr);
    EXPECT_TRUE(lost->by_peer);
    EXPECT_EQ(lost->code, 7u);
    EXPECT_EQ(lost->reason, "closed");
  }, 2);
}

TEST(Endpoint, ResetAndStopSendingReachThePeer) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);

    // Reset: the reader fails with the code after the data it had.
    auto out = co_await c->open_uni();
    CO_ASSERT_OK(out);
    const Bytes some{1, 2, 3};
    CO_ASSERT_OK(co_await out->write(some));
    auto in = co_await s->accept_uni();
    CO_ASSERT_OK(in);
    std::uint8_t buf[3];
    CO_ASSERT_OK(co_await in->read_exact(buf));
    out->reset(0);
    auto r = co_await in->read(buf);
    CO_ASSERT(!r);
    CO_ASSERT(r.error().find<StreamReset>() != nullptr);
    EXPECT_EQ(r.error().find<StreamReset>()->code, 0u);

    // Stop-sending: the writer's next writes fail with the reader's code,
    // also when the stack refuses them before the code is known.
    auto out2 = co_await c->open_uni();
    CO_ASSERT_OK(out2);
    CO_ASSERT_OK(co_await out2->write(some));
    auto in2 = co_await s->accept_uni();
    CO_ASSERT_OK(in2);
    in2->stop(7);
    const Bytes more(65'536, 9);
    Result<void> w;
    for (int i = 0; i < 1000 && w; ++i) {
      w = co_await out2->write(more);
      co_await sleep(1ms);
    }
    CO_ASSERT(!w);
    const auto* stopped = w.error().find<StreamStopped>();
    if (stopped == nullptr) {
      ADD_FAILURE() << w.error().chain_text();
      co_return;
    }
    EXPECT_EQ(stopped->code, 7u) << w.error().chain_text();
  });
}

// A stream reset before any of its bytes left reaches the peer as a reset
// alone, which the stack keeps no stream for: it is still accepted, in its
// turn, and reads as reset, else a reader waiting for it waits for good.
// Nor does it keep the peer's limit on streams taken.
TEST(Endpoint, AStreamResetBeforeItsFirstByteIsStillAccepted) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    TransportConfig two_uni = with_bidi();
    two_uni.max_remote_uni_streams = 2;
    b.serve(two_uni);
    const ClientConfig dial = a.dial_config(b.cert.fingerprint, with_bidi());
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes some{1, 2, 3};

    for (std::uint64_t code = 1; code <= 4; ++code) {
      auto gone = co_await (c->open_uni() || sleep(15s));
      CO_ASSERT(gone.index() == 0);
      CO_ASSERT_OK(std::get<0>(gone));
      std::get<0>(gone)->reset(code);
      auto next = co_await c->open_uni();
      CO_ASSERT_OK(next);
      CO_ASSERT_OK(co_await next->write_last(some));
      auto in = co_await (s->accept_uni() || sleep(15s));
      CO_ASSERT(in.index() == 0);
      CO_ASSERT_OK(std::get<0>(in));
      auto got = co_await std::get<0>(in)->read_to_end(100);
      CO_ASSERT(!got);
      const auto* reset = got.error().find<StreamReset>();
      CO_ASSERT(reset != nullptr);
      EXPECT_EQ(reset->code, code);
      auto in2 = co_await s->accept_uni();
      CO_ASSERT_OK(in2);
      auto got2 = co_await in2->read_to_end(100);
      CO_ASSERT_OK(got2);
      EXPECT_EQ(*got2, some);
    }

    // A bidirectional one: its receive half reads as reset, and its send
    // half, which the stack no longer has, refuses writes.
    auto bi = co_await c->open_bi();
    CO_ASSERT_OK(bi);
    bi->send.reset(6);
    auto bin = co_await (s->accept_bi() || sleep(15s));
    CO_ASSERT(bin.index() == 0);
    CO_ASSERT_OK(std::get<0>(bin));
    BiStream& peer = *std::get<0>(bin);
    auto read = co_await peer.recv.read_to_end(100);
    CO_ASSERT(!read);
    const auto* bi_reset = read.error().find<StreamReset>();
    CO_ASSERT(bi_reset != nullptr);
    EXPECT_EQ(bi_reset->code, 6u);
    EXPECT_FALSE(co_await peer.send.write(some));
  });
}

// Bytes written with the stream's end arrive with it: the first read that
// takes them says so; a read of bytes whose end hasn't come doesn't, and
// the end that comes alone after them reads as no bytes and the end.
TEST(Endpoint, TheEndWrittenWithTheLastBytesIsReadWithThem) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes some{1, 2, 3};
    std::uint8_t buf[16];

    auto out = co_await c->open_uni();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await out->write_last(some));
    auto in = co_await s->accept_uni();
    CO_ASSERT_OK(in);
    auto got = co_await in->read_chunk(buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->size, some.size());
    EXPECT_TRUE(got->end);

    auto out2 = co_await c->open_uni();
    CO_ASSERT_OK(out2);
    CO_ASSERT_OK(co_await out2->write(some));
    auto in2 = co_await s->accept_uni();
    CO_ASSERT_OK(in2);
    auto first = co_await in2->read_chunk(buf);
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->size, some.size());
    EXPECT_FALSE(first->end);
    out2->finish();
    auto last = co_await in2->read_chunk(buf);
    CO_ASSERT_OK(last);
    EXPECT_EQ(last->size, 0u);
    EXPECT_TRUE(last->end);
  });
}

// Waiting for a stream to be readable takes nothing from it: bytes that
// arrived are read after it, a wait cancelled while nothing arrives leaves
// the stream as it was, and bytes or the end arriving later end it.
TEST(Endpoint, WaitingUntilAStreamIsReadableTakesNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    const Bytes some{1, 2, 3};
    std::uint8_t buf[16];

    auto out = co_await c->open_uni();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await out->write(some));
    auto in = co_await s->accept_uni();
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await in->wait_readable());
    auto got = co_await in->read_chunk(buf);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->size, some.size());

    // Nothing more is sent yet: the other side of the race wins.
    asio::steady_timer other(ex, 20ms);
    auto raced = co_await (in->wait_readable() || other.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    CO_ASSERT_OK(co_await out->write_last(some));
    CO_ASSERT_OK(co_await in->wait_readable());
    auto last = co_await in->read_chunk(buf);
    CO_ASSERT_OK(last);
    EXPECT_EQ(last->size, some.size());
    EXPECT_TRUE(last->end);
  });
}

// Streams of higher priority go first; equal ones share the connection.
TEST(Endpoint, PrioritiesOrderStreams) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    const ClientConfig dial = a.dial_config(b.cert.fingerprint);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);

    struct Lane {
      int priority;
      std::size_t size;
    };
    const Lane lanes[] = {{0, 4'000'000}, {1, 2'000'000}, {1, 2'000'000}, {10, 200'000}};
    std::vector<SendStream> outs;
    for (const Lane& l : lanes) {
      auto o = co_await c->open_uni();
      CO_ASSERT_OK(o);
      o->set_priority(l.priority);
      // The first byte names the lane, so the reader knows which it is.
      Bytes head{static_cast<std::uint8_t>(outs.size())};
      CO_ASSERT_OK(co_await o->write(head));
      outs.push_back(std::move(*o));
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
      const Bytes data = pattern(lanes[i].size, 0);
      CO_ASSERT_OK(co_await outs[i].write(data));
      outs[i].finish();
    }
    // Read all four at once; note how far each is when one completes.
    std::vector<std::size_t> got(4, 0);
    std::vector<int> finish_order;
    std::vector<std::vector<std::size_t>> progress_at_finish;
    auto reader = [&](RecvStream& in) -> asio::awaitable<void> {
      std::uint8_t lane = 0;
      if (!co_await in.read_exact({&lane, 1})) co_return;
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await in.read(buf);
        if (!n || *n == 0) break;
        got[lane] += *n;
      }
      finish_order.push_back(lane);
      progress_at_finish.push_back(got);
    };
    std::vector<RecvStream> ins;
    for (int i = 0; i < 4; ++i) {
      auto in = co_await s->accept_uni();
      CO_ASSERT_OK(in);
      ins.push_back(std::move(*in));
    }
    co_await (reader(ins[0]) && reader(ins[1]) && reader(ins[2]) && reader(ins[3]));
    CO_ASSERT(finish_order.size() == 4);
    EXPECT_EQ(finish_order.front(), 3) << "control first";
    EXPECT_EQ(finish_order.back(), 0) << "file last";
    // When the first of the two equal lanes ended, the other was far along.
    const auto& at = progress_at_finish[2];
    const int other = finish_order[1] == 1 ? 2 : 1;
    EXPECT_GT(at[static_cast<std::size_t>(other)], lanes[other].size / 2);
  },
      1, 60s);  // 8 MB on loopback: a busy machine drops what a reader not yet run can't take, and recovery takes seconds
}

TEST(Endpoint, RefusalBeforeTheHandshake) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex), c = Peer::make(ex);
    b.serve();
    const auto started = std::chrono::steady_clock::now();
    auto refuse = [](Endpoint& ep) -> asio::awaitable<void> {
      auto in = co_await ep.accept();
      if (in) in->refuse();
    };
    const ClientConfig to_b = a.dial_config(b.cert.fingerprint);
    const ClientConfig to_c = a.dial_config(c.cert.fingerprint);
    auto r = co_await (a.endpoint->connect(b.address, to_b) && refuse(*b.endpoint));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "the peer refused the connection");
    // An endpoint without a server configuration refuses too.
    auto r2 = co_await a.endpoint->connect(c.address, to_c);
    CO_ASSERT(!r2);
    EXPECT_EQ(r2.error().message(), "the peer refused the connection");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "no waiting for a timeout";
  });
}

// A server that asks an unproven client to prove its address answers the
// first packet with a Retry and keeps nothing for it: the first attempt it
// reports is the client back with its token, proven, and the connection
// works (its transport parameters name the Retry, which the client checks).
// A client let through unproven is reported as such; neither is asked twice.
TEST(Endpoint, ARetryProvesTheClientsAddressBeforeAnythingIsKept) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    run([retry](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer a = Peer::make(ex), b = Peer::make(ex);
      int asked = 0;
      ServerConfig config{{}, std::string(kAlpn), b.cert.identity(), {}};
      config.retry_unproven = [&asked, retry, from = a.address](const udp::endpoint& remote) {
        EXPECT_EQ(remote, from);
        ++asked;
        return retry;
      };
      CO_ASSERT(b.endpoint->set_server_config(std::move(config)));
      auto accept_checked = [retry](Endpoint& ep) -> asio::awaitable<Result<Connection>> {
        auto attempt = co_await ep.accept();
        auto in = QUILLET_CO_TRY(std::move(attempt));
        EXPECT_EQ(in.address_proven(), retry);
        co_return co_await in.accept();
      };
      const ClientConfig dial = a.dial_config(b.cert.fingerprint);
      auto [c, s] = co_await (a.endpoint->connect(b.address, dial) && accept_checked(*b.endpoint));
      CO_ASSERT_OK(c);
      CO_ASSERT_OK(s);
      EXPECT_EQ(asked, 1);
      auto out = co_await c->open_uni();
      CO_ASSERT_OK(out);
      const Bytes data = pattern(5000, 3);
      CO_ASSERT_OK(co_await out->write(data));
      out->finish();
      auto in = co_await s->accept_uni();
      CO_ASSERT_OK(in);
      auto got = co_await in->read_to_end(10'000);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, data);
    });
  }
}

TEST(Endpoint, WrongPinFailsAtOnceOnBothSides) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve();
    auto seen = std::make_shared<SeenCertificate>();
    Fingerprint wrong = b.cert.fingerprint;
    wrong[0] ^= 0xff;
    ClientConfig cfg = a.dial_config(b.cert.fingerprint);
    cfg.verify_server = PinnedVerifier(seen, wrong);
    const auto started = std::chrono::steady_clock::now();
    auto [r, s] = co_await (a.endpoint->connect(b.address, cfg) && accept_one(*b.endpoint));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), kPinMismatch);
    EXPECT_TRUE(seen->mismatch());
    EXPECT_EQ(seen->fingerprint(), b.cert.fingerprint);
    CO_ASSERT(!s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the server learnt it at once";

    // The right pin connects, and what was seen is the server's leaf.
    auto seen2 = std::make_shared<SeenCertificate>();
    ClientConfig ok = a.dial_config(b.cert.fingerprint);
    ok.verify_server = PinnedVerifier(seen2, b.cert.fingerprint);
    auto [r2, s2] = co_await (a.endpoint->connect(b.address, ok) && accept_one(*b.endpoint));
    CO_ASSERT_OK(r2);
    EXPECT_FALSE(seen2->mismatch());
    EXPECT_EQ(seen2->fingerprint(), b.cert.fingerprint);
  });
}

TEST(Endpoint, ServerRequiringAClientCertificateRefusesOneWithout) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex), b = Peer::make(ex);
    b.serve({}, any_certificate());
    ClientConfig cfg = a.dial_config(b.cert.fingerprint);
    cfg.identity.reset();
    auto [r, s] = co_await (a.endpoint->connect(b.address, cfg) && accept_one(*b.endpoint));
    EXPECT_FALSE(r);
    CO_ASSERT(!s);

    // A certificate the server's verifier does not want is refused as well.
    Peer stranger = Peer::make(ex);
    b.serve({}, pinned_to(a.cert.fingerprint));
    const ClientConfig from_stranger = stranger.dial_config(b.cert.fingerprint);
    auto [r2, s2] = co_await (stranger.endpoint->connect(b.address, from_stranger) &&
                              accept_one(*b.endpoint));
    EXPECT_FALSE(r2);
    CO_ASSERT(!s2);
    EXPECT_EQ(s2.error().message(), "not the expected peer");
  });
}

// On real sockets and real time, so the idle time is seconds: it bounds the
// handshakes as well, and a busy machine may leave a side unscheduled for a
// good part of a second.
TEST(Endpoint, IdleTimeoutAndKeepAlive) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer a = Peer::make(ex, "::1"), b = Peer::make(ex, "::1");
    TransportConfig quiet;
    quiet.idle_timeout = 4000ms;
    quiet.keep_alive = 0ms;
    TransportConfig chatty = quiet;
    chatty.keep_alive = 500ms;

    b.serve(quiet);
    const ClientConfig dial_chatty = a.dial_config(b.cert.fingerprint, chatty);
    const ClientConfig dial_quiet = a.dial_config(b.cert.fingerprint, quiet);
    auto [c, s] = co_await (a.endpoint->connect(b.address, dial_chatty) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(s);
    co_await sleep(9000ms);  // past twice the idle time
    const Bytes one{1};
    auto d = c->send_datagram(one);
    EXPECT_TRUE(d) << "kept alive";

    auto [c2, s2] = co_await (a.endpoint->connect(b.address, dial_quiet) && accept_one(*b.endpoint));
    CO_ASSERT_OK(c2);
    CO_ASSERT_OK(s2);
    const auto started = std::chrono::steady_clock::now();
    base::Error why = co_await c2->closed();
    const ConnectionLost* lost = why.find<ConnectionLost>();
    CO_ASSERT(lost != nullptr);
    EXPECT_TRUE(lost->idle) << why.chain_text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }, 1, 60s);
}

}  // namespace
}  // namespace quillet::link::quic
