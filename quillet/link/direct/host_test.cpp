// The host's acceptor: a host endpoint and controllers over an in-memory
// network on the manual clock (the 8 s deadline, late registrations), and
// once on loopback UDP, on a socket shared with punches.
#include "quillet/link/direct/host.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/direct/addresses.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"

namespace quillet::link::direct {
namespace {

using namespace quic::test;
using namespace std::chrono_literals;
using quic::Connection;

udp::endpoint at(std::string_view ip, unsigned short port = 4433) { return {asio::ip::make_address(ip), port}; }

// The host's relay endpoint with its acceptor running, and controllers to
// dial it, each from an address of its own with its own certificate.
struct Scene {
  // What one dialling client needs. The address is kept beside the endpoint because tests compare
  // it with the remote address the host reports.
  struct Controller {
    std::shared_ptr<quic::Endpoint> endpoint;
    DirectCertificate cert;
    udp::endpoint address;
  };

  // The default member initialisers have run before the body starts, so random and host_address
  // are ready when the host's endpoint is bound.
  Scene(base::ManualClock& c, asio::any_io_executor executor)
      : clock(c), ex(executor), net(quic::MemoryNetwork::create(ex, clock, 7)) {
    host_endpoint = *quic::Endpoint::create(ex, net->bind(host_address).value(), {clock, random});
    // No punch handle and an empty Connection: the tests on the in-memory network need neither.
    host = DirectHost::create(ex, host_endpoint, nullptr, Connection{}, clock).value();
    loop = base::spawn(ex, DirectHost::accept_loop(host), "direct accept loop");
  }

  Controller controller() {
    Controller c;
    c.address = at(fmt::format("192.0.2.{}", 10 + controllers++));
    quic::LinkDirection link;
    // Small against the 100 ms of slack the timing checks allow, so the link's delay can't be
    // mistaken for a wait on the deadline.
    link.delay = 5ms;
    net->connect(host_address, c.address, link);
    c.endpoint = *quic::Endpoint::create(ex, net->bind(c.address).value(), {clock, random});
    c.cert = make_direct_certificate().value();
    return c;
  }

  // Connects with the controller's own certificate, expecting the host's real fingerprint. The
  // coroutine starts only when awaited and holds c by reference, so the controller must live until
  // the dial is done.
  asio::awaitable<Result<Connection>> dial(const Controller& c) {
    const quic::ClientConfig cfg = direct_client_config(c.cert, host->fingerprint()).value();
    co_return co_await c.endpoint->connect(host_address, cfg);
  }

  base::ManualClock& clock;
  asio::any_io_executor ex;
  base::SeededRandom random{11};
  std::shared_ptr<quic::MemoryNetwork> net;
  udp::endpoint host_address = at("192.0.2.1");
  std::shared_ptr<quic::Endpoint> host_endpoint;
  std::shared_ptr<DirectHost> host;
  // Declared after the host, endpoint and network, so it is destroyed before them.
  base::TaskHandle loop;
  int controllers = 0;
};

using Handed = std::pair<base::Sender<Connection>, base::Receiver<Connection>>;
// The sender goes to expect() and the receiver stays with the test, which plays the session.
// recv() comes back empty once the host has let go of the sender without using it.
Handed handoff(asio::any_io_executor ex) { return base::channel<Connection>(ex, 1); }

// Lets what is ready run, without moving the clock.
asio::awaitable<void> settle() {
  // Each post puts this coroutine back in the executor's queue, so handlers that wake one another
  // get up to 20 turns. Tests call this before reading accepting(), because the host may give a
  // permit back slightly after the client sees its result.
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::size_t lines(const base::testing::LogCapture& log, std::string_view text) {
  return log.lines_with(text).size();
}

TEST(DirectHost, RefusedBeforeAnyHandshakeWhileNoSlotIsOpen) {
  base::ManualClock clock;
  // Lives outside the run, so the lines can still be checked after the scene is gone.
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    auto c = s.controller();
    auto [tx, rx] = handoff(ex);
    s.host->expect(c.cert.fingerprint, std::move(tx));  // registered, but no slot open
    const auto started = clock.now();
    auto refused = co_await s.dial(c);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "the peer refused the connection");
    // Far below the 8 s deadline on the same clock, so the refusal can't come from the deadline
    // running out.
    EXPECT_LT(clock.now() - started, 100ms) << "at once";
    EXPECT_EQ(s.host->accepting(), 0u) << "no acceptance started";

    // Once a session has a slot open, the same controller is handed over.
    SlotGuard slot = s.host->open_slot();
    // The registration made before the refused attempt still stands: a refusal doesn't use it up.
    auto dialled = co_await s.dial(c);
    CO_ASSERT_OK(dialled);
    auto got = co_await rx.recv();
    CO_ASSERT(got);
    // The first certificate is the client's own, and its SHA-256 is the key the session registered
    // under.
    EXPECT_EQ(quic::sha256(got->peer_certificates().front()), c.cert.fingerprint);
    EXPECT_EQ(got->remote_address(), c.address);
    EXPECT_EQ(got->alpn(), kDirectAlpn);

    // The slot's guard gone, the next attempt is refused again.
    slot = SlotGuard{};
    auto again = co_await s.dial(c);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().message(), "the peer refused the connection");

    // The loop ends with its task.
    s.loop.cancel();
    // Would never finish if the loop ignored the cancel.
    co_await s.loop.wait();
  });
  // This text is part of both the line for an unexpected client and the one for a refused
  // connection, so one search rules out both.
  EXPECT_EQ(lines(log, "direct connection"), 0u) << "refusals leave no line";
}

TEST(DirectHost, AClientRegisteredThreeSecondsLateIsHandedOver) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto c = s.controller();
    // Succeeds with nothing registered: the handshake completes first, and the host then holds the
    // connection while it waits for a matching expect().
    auto conn = co_await s.dial(c);
    CO_ASSERT_OK(conn);
    // Inside the 8 s deadline, so the held connection is still there when the registration comes.
    co_await clock.sleep_for(3s);
    auto [tx, rx] = handoff(ex);
    s.host->expect(c.cert.fingerprint, std::move(tx));
    auto got = co_await rx.recv();
    CO_ASSERT(got);
    EXPECT_EQ(quic::sha256(got->peer_certificates().front()), c.cert.fingerprint);

    // The connection works: a lane from the controller arrives.
    auto out = co_await conn->open_uni();
    CO_ASSERT_OK(out);
    const Bytes hello{'h', 'i'};
    // Opening a stream sends nothing by itself in QUIC; the host learns of the lane from its first
    // data, so the write has to come before accept_uni().
    CO_ASSERT_OK(co_await out->write(hello));
    // Marks the end of the lane, without which read_to_end() would go on waiting for more.
    out->finish();
    auto in = co_await got->accept_uni();
    CO_ASSERT_OK(in);
    auto read = co_await in->read_to_end(10);
    CO_ASSERT_OK(read);
    EXPECT_EQ(*read, hello);
  });
}

// Never registered, or unregistered before it came: dropped 8 s after the
// attempt arrived, with the line.
TEST(DirectHost, UnexpectedClientsAreDroppedAtTheDeadline) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto never = s.controller();
    auto gone = s.controller();
    auto [tx, rx] = handoff(ex);
    s.host->expect(gone.cert.fingerprint, std::move(tx));
    // Registered and withdrawn before any dial, so this client must end up treated just like the
    // one never registered.
    s.host->unregister(gone.cert.fingerprint);
    auto after = co_await rx.recv();
    EXPECT_FALSE(after) << "unregistering closed the session's channel";

    // One after the other, so each is timed on its own and the two log lines come in the order of
    // the addresses, .10 and then .11.
    for (const auto* c : {&never, &gone}) {
      const auto started = clock.now();
      auto conn = co_await s.dial(*c);
      // The client sees a finished handshake even though no session wants it; only the close that
      // follows tells it so.
      CO_ASSERT_OK(conn);
      const base::Error why = co_await conn->closed();
      const auto waited = clock.now() - started;
      // The time is taken before the attempt leaves, so the measured wait can't be shorter than
      // the deadline that starts at its arrival. The 100 ms above it cover the link's delays.
      EXPECT_GE(waited, kAcceptDeadline);
      EXPECT_LT(waited, kAcceptDeadline + 100ms) << why.chain_text();
      // The client may learn of the close before the host's side has finished and returned its
      // permit.
      co_await settle();
      EXPECT_EQ(s.host->accepting(), 0u) << "the permit came back";
    }
  });
  const auto dropped = log.lines_with("a direct connection isn't expected by any session");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find("from=192.0.2.10:4433"), std::string::npos) << dropped[0];
  EXPECT_NE(dropped[1].find("from=192.0.2.11:4433"), std::string::npos) << dropped[1];
}

TEST(DirectHost, NewerRegistrationReplacesTheOlderAndAGoneSessionRefuses) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto c = s.controller();
    auto [old_tx, old_rx] = handoff(ex);
    auto [new_tx, new_rx] = handoff(ex);
    s.host->expect(c.cert.fingerprint, std::move(old_tx));
    // Same fingerprint, so this takes the place of the first entry and lets go of its sender,
    // which ends old_rx.
    s.host->expect(c.cert.fingerprint, std::move(new_tx));
    auto closed = co_await old_rx.recv();
    EXPECT_FALSE(closed) << "the older session's channel closed";
    auto conn = co_await s.dial(c);
    CO_ASSERT_OK(conn);
    auto got = co_await new_rx.recv();
    EXPECT_TRUE(got) << "handed to the newer session";

    // A session whose receiver went while its entry stayed.
    auto d = s.controller();
    {
      // The sender moves into the host, but the receiver dies at the end of this block. That
      // leaves an entry whose session can no longer take a connection.
      auto [tx, rx] = handoff(ex);
      s.host->expect(d.cert.fingerprint, std::move(tx));
    }
    const auto started = clock.now();
    // Dropped at once: the close may even overtake the end of its handshake.
    auto dropped = co_await s.dial(d);
    // Both outcomes are allowed: a dial that failed, or one that succeeded and was then closed.
    // The time limit below holds for either, and 1 s is well short of the 8 s an unregistered
    // client would wait.
    if (dropped) co_await dropped->closed();
    EXPECT_LT(clock.now() - started, 1s);
  });
  const auto refused = log.lines_with("refused a direct connection: the session ended");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("from=192.0.2.11:4433"), std::string::npos) << refused[0];
}

TEST(DirectHost, EightAcceptancesAtOnceTheNinthRefusedUntilAPermitReturns) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    std::vector<Scene::Controller> cs;
    std::vector<Connection> waiting;
    // Nine clients for eight permits, each with its own certificate, so one can be registered
    // without touching the others.
    for (int i = 0; i < 9; ++i) cs.push_back(s.controller());
    for (int i = 0; i < 8; ++i) {
      auto conn = co_await s.dial(cs[i]);
      CO_ASSERT_OK(conn);
      // The handles are kept so that no client goes away by itself and the count below depends on
      // the host alone.
      waiting.push_back(std::move(*conn));
    }
    // None is registered, so all eight are still waiting. The dials took only milliseconds of
    // virtual time, so no deadline has freed a permit.
    EXPECT_EQ(s.host->accepting(), 8u);
    auto ninth = co_await s.dial(cs[8]);
    CO_ASSERT(!ninth);
    // The same answer as with no slot open: a client can't tell the two cases apart by the
    // message.
    EXPECT_EQ(ninth.error().message(), "the peer refused the connection");

    auto [tx, rx] = handoff(ex);
    // Registering one of the waiting clients completes its acceptance, taking the count from 8 to
    // 7; the ninth client then brings it back to 8.
    s.host->expect(cs[0].cert.fingerprint, std::move(tx));
    auto first = co_await rx.recv();
    CO_ASSERT(first);
    co_await settle();
    EXPECT_EQ(s.host->accepting(), 7u);
    auto retried = co_await s.dial(cs[8]);
    EXPECT_TRUE(retried) << "accepted once a permit came back";
    EXPECT_EQ(s.host->accepting(), 8u);
  });
}

TEST(DirectHost, ClientWithoutACertificateIsRefused) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto c = s.controller();
    quic::ClientConfig anonymous = direct_client_config(c.cert, s.host->fingerprint()).value();
    // Everything else in the configuration is valid, so the missing certificate is the only
    // possible cause of the refusal.
    anonymous.identity.reset();
    auto conn = co_await c.endpoint->connect(s.host_address, anonymous);
    EXPECT_FALSE(conn);
    co_await settle();
    EXPECT_EQ(s.host->accepting(), 0u);
  });
  // The line for an ended session starts the same way, so the check of the reason below is what
  // tells them apart.
  const auto refused = log.lines_with("refused a direct connection: ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("no client certificate"), std::string::npos) << refused[0];
}

// The controller's side of the check: the offered fingerprint decides, not
// the certificate's name.
TEST(DirectHost, ControllerAcceptsOnlyTheOfferedHost) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto c = s.controller();
    Fingerprint other = s.host->fingerprint();
    // Flips a single bit, so a check that compared only part of the fingerprint could let this
    // pass.
    other[5] ^= 1;
    const quic::ClientConfig wrong = direct_client_config(c.cert, other).value();
    auto refused = co_await c.endpoint->connect(s.host_address, wrong);
    CO_ASSERT(!refused);
    // The controller's own verdict, not the host's refusal: the slot is open and the host would
    // have taken the attempt.
    EXPECT_EQ(refused.error().message(), kNotThisHost);

    // A server whose certificate names something else entirely.
    const udp::endpoint odd_address = at("192.0.2.2");
    // The link made by controller() joins only the first host's address, so the second server
    // needs one of its own.
    s.net->connect(odd_address, c.address, quic::LinkDirection{});
    auto odd = *quic::Endpoint::create(ex, s.net->bind(odd_address).value(), {clock, s.random});
    auto named = quic::make_self_signed_certificate("elsewhere.example").value();
    CO_ASSERT(odd->set_server_config(direct_server_config(named)));
    const quic::ClientConfig right = direct_client_config(c.cert, named.fingerprint).value();
    // Both sides have to run at the same time, since the dial can't complete until the server
    // accepts it. Awaiting them in turn would hang.
    auto [conn, in] = co_await (c.endpoint->connect(odd_address, right) && accept_one(*odd));
    CO_ASSERT_OK(conn);
    CO_ASSERT_OK(in);
  });
}

// Lanes are unidirectional: none of the other kind, and 256 at once.
TEST(DirectHost, NoBidirectionalStreamAndAtMost256Lanes) {
  base::ManualClock clock;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    SlotGuard slot = s.host->open_slot();
    auto c = s.controller();
    auto [tx, rx] = handoff(ex);
    s.host->expect(c.cert.fingerprint, std::move(tx));
    auto conn = co_await s.dial(c);
    CO_ASSERT_OK(conn);
    auto host_side = co_await rx.recv();
    CO_ASSERT(host_side);

    // Without credit from the peer, opening a stream waits instead of failing, so it is raced
    // against a timer. Index 1 means the timer won.
    auto bidi = co_await (conn->open_bi() || clock.sleep_for(2s));
    EXPECT_EQ(bidi.index(), 1u) << "the host allows no bidirectional stream";

    const Bytes one{1};
    std::vector<quic::SendStream> lanes;
    for (int i = 0; i < 256; ++i) {
      auto lane = co_await conn->open_uni();
      CO_ASSERT_OK(lane);
      CO_ASSERT_OK(co_await lane->write(one));
      // Keeps the lanes open and unfinished, so all 256 go on counting against the limit.
      lanes.push_back(std::move(*lane));
    }
    auto extra = co_await (conn->open_uni() || clock.sleep_for(2s));
    EXPECT_EQ(extra.index(), 1u) << "the 257th waits";
    lanes.front().finish();
    {
      auto in = co_await host_side->accept_uni();
      CO_ASSERT_OK(in);
      // Room for a new lane comes only when an old one is finished and read to its end. Only the
      // first was finished, so this returns only if accept_uni() hands out that one.
      auto read = co_await in->read_to_end(10);
      CO_ASSERT_OK(read);
    }
    auto later = co_await (conn->open_uni() || clock.sleep_for(2s));
    EXPECT_EQ(later.index(), 0u) << "room once one lane is done";
  });
}

// On loopback UDP, the endpoint's socket shared with the punch handle, as
// the relay connection's is: punches from both sides harm nothing.
TEST(DirectHost, OnASocketSharedWithPunches) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto punch = quic::bind_quic_socket(ex, false);
    CO_ASSERT_OK(punch);
    // The endpoint runs on the punch handle's own socket, so QUIC packets and punches share one
    // port.
    auto endpoint = quic::Endpoint::create(ex, (*punch)->inner());
    CO_ASSERT_OK(endpoint);
    auto host = DirectHost::create(ex, *endpoint, *punch, Connection{});
    CO_ASSERT_OK(host);
    EXPECT_EQ((*host)->punch(), *punch);
    auto loop = base::spawn(ex, DirectHost::accept_loop(*host), "direct accept loop");
    // Only the port is taken from the socket; the address is set to loopback, where the controller
    // can reach it.
    const udp::endpoint host_address{asio::ip::make_address("127.0.0.1"), (*endpoint)->local_endpoint()->port()};

    Peer controller = Peer::make(ex);
    const auto own = make_direct_certificate().value();
    const std::uint8_t knock[] = {0x51, 0x75};
    // Sent before the dial, so both sockets have stray datagrams to cope with around the
    // handshake.
    CO_ASSERT_OK((*punch)->send_to(knock, controller.address));
    CO_ASSERT_OK(controller.punch->send_to(knock, host_address));

    SlotGuard slot = (*host)->open_slot();
    auto [tx, rx] = handoff(ex);
    (*host)->expect(own.fingerprint, std::move(tx));
    const quic::ClientConfig cfg = direct_client_config(own, (*host)->fingerprint()).value();
    auto conn = co_await controller.endpoint->connect(host_address, cfg);
    CO_ASSERT_OK(conn);
    auto got = co_await rx.recv();
    CO_ASSERT(got);
    // The host sees the very address the punch was sent to.
    EXPECT_EQ(got->remote_address(), controller.address);
  });
}

}  // namespace
}  // namespace quillet::link::direct
