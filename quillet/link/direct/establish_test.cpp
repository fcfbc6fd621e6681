// The controller's direct-path task over an in-memory network on the manual
// clock: the test plays the host with its acceptor (and a decoy that
// presents another certificate), sends offers and reads the answers.
#include "quillet/link/direct/establish.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::direct {
namespace {

using namespace quic::test;
using namespace std::chrono_literals;
using proto::DirectOffer;
using proto::LaneKind;
using quic::Connection;

// The log prints the id in decimal, 1234605616436508552, which is the text the certificate test
// looks for, so the two change together.
constexpr std::uint64_t kSessionId = 0x1122334455667788;

// The default port is also the one the first test expects in the `peer=` field of the log line.
udp::endpoint at(std::string_view ip, unsigned short port = 4433) { return {asio::ip::make_address(ip), port}; }

// Lets what is ready run, without moving the clock.
asio::awaitable<void> settle() {
  // Each post puts this coroutine behind the handlers already queued, so fifty turns let a chain
  // of follow-up steps finish. Packets in flight still need the clock to move, so a wait for the
  // far side has to sleep instead.
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Keeps the candidates independent of the machine the test runs on.
class NoInterfaces final : public InterfaceEnumerator {
 public:
  Result<std::vector<NetworkInterface>> interfaces() const override { return std::vector<NetworkInterface>{}; }
};

// The controller's relay endpoint with its relay connection, the host's
// endpoint with its acceptor, a decoy endpoint with a certificate of its
// own, and the task between them.
struct Scene {
  // The address members are declared after `net`, yet their initialisers have run by the time this
  // body starts, so the body may use them. The initialiser list must not.
  Scene(base::ManualClock& c, asio::any_io_executor executor)
      : clock(c), ex(executor), net(quic::MemoryNetwork::create(ex, clock, 3)) {
    quic::LinkDirection link;
    // With 5 ms of delay a handshake costs some tens of milliseconds of manual time, well inside
    // the 200 ms of slack the failed rounds are given.
    link.delay = 5ms;
    // The silent address gets a link like the others but no endpoint is ever bound to it, so only
    // the connect deadline can end an attempt there.
    for (const auto& peer : {relay_address, host_address, decoy_address, silent_address, stingy_address}) {
      net->connect(controller_address, peer, link);
    }
    controller = Peer::on(*net, ex, controller_address, {clock, random}, make_direct_certificate().value());
    relay = Peer::on(*net, ex, relay_address, {clock, random}, make_direct_certificate().value());
    relay.serve();
    host_endpoint = *quic::Endpoint::create(ex, net->bind(host_address).value(), {clock, random});
    // The acceptor only stores the punch socket and the relay connection for its accessors, so a
    // null pointer and an empty connection are enough here.
    host = DirectHost::create(ex, host_endpoint, nullptr, Connection{}, clock).value();
    // The loop runs from the start, but it refuses every attempt until a test or `take` opens a
    // slot.
    host_loop = base::spawn(ex, DirectHost::accept_loop(host), "direct accept loop");
    decoy = Peer::on(*net, ex, decoy_address, {clock, random}, make_direct_certificate().value());
    // The decoy uses the same kind of server configuration as the host, so its certificate is what
    // makes the controller turn it down.
    EXPECT_TRUE(decoy.endpoint->set_server_config(direct_server_config(decoy.cert)));
    decoy_loop = base::spawn(ex, serve_all(decoy.endpoint), "decoy");

    // A lane's position in the array is its index in `senders.lanes`: the receiver at offset 2
    // gets the channel whose sender sits at index 2. Tests then pick a receiver by
    // `LaneKind::code()`.
    for (auto& lane : lanes) {
      auto [tx, rx] = base::channel<lanes::IncomingLane>(ex, 4);
      senders.lanes[&lane - lanes.data()] = std::move(tx);
      lane = std::move(rx);
    }
    auto [audio_tx, audio_rx] = base::channel<Bytes>(ex, 4);
    auto [control_tx, control_rx] = base::channel<lanes::ControlDatagram>(ex, 4);
    senders.audio = std::move(audio_tx);
    senders.control = std::move(control_tx);
    audio = std::move(audio_rx);
    control_datagrams = std::move(control_rx);
  }

  // A server that completes every handshake (and fails those whose client
  // rejects it).
  static asio::awaitable<void> serve_all(std::shared_ptr<quic::Endpoint> endpoint) {
    // Holds the completed connections for as long as the loop runs, so that none is dropped right
    // after its handshake.
    std::vector<Connection> kept;
    for (;;) {
      auto attempt = co_await endpoint->accept();
      if (!attempt) co_return;
      // A client that rejects our certificate makes this fail; the loop ignores that and takes the
      // next attempt. Attempts are handled one after another.
      auto c = co_await attempt->accept();
      if (c) kept.push_back(std::move(*c));
    }
  }

  // The relay connection, then the task started.
  asio::awaitable<void> start(DirectSurroundings s = {}) {
    const auto dial = controller.dial_config(relay.cert.fingerprint);
    // Both sides must run at once: the connect can't finish until the relay accepts, so awaiting
    // them in turn would hang.
    auto [c, r] = co_await (controller.endpoint->connect(relay_address, dial) && accept_one(*relay.endpoint));
    EXPECT_TRUE(c && r);
    relay_connection = std::move(*c);
    relay_far_end = std::move(*r);
    session = paths::SessionShared::create(ex, relay_connection, clock);
    auto [offers_tx, offers_rx] = base::channel<DirectOffer>(ex, 4);
    offers = std::move(offers_tx);
    // Unbounded, because the sink below uses `try_send` and ignores its result; a full channel
    // would lose an answer and leave `offer` waiting.
    auto [answers_tx, answers_rx] = base::unbounded_channel<DirectOffer>(ex);
    answers = std::move(answers_rx);
    // These assignments replace whatever the caller passed for the candidates, the clock and the
    // random source. `make_certificate` is left alone, which is how the certificate test gets its
    // failing one through.
    s.candidates.enumerator = std::make_shared<NoInterfaces>();
    s.candidates.route = [](const udp::endpoint&) { return std::optional<asio::ip::address>(); };
    s.clock = &clock;
    s.random = &random;
    // The task gets copies of `senders` and `session`; the Scene keeps its own, so tests can still
    // inspect the session after the task has ended.
    task = base::spawn(ex,
                       establish_direct(observed, controller.endpoint, kSessionId, session, senders,
                                        std::move(offers_rx),
                                        [tx = std::move(answers_tx)](DirectOffer o) mutable { (void)tx.try_send(o); },
                                        std::move(s)),
                       "establish direct");
  }

  // Sends the host's offer and takes the controller's answer.
  asio::awaitable<DirectOffer> offer(std::uint32_t round, const std::vector<udp::endpoint>& addrs) {
    // The fingerprint is the real host's whatever the addresses are, so an offer that points at
    // the decoy fails on the certificate and not on reachability.
    DirectOffer o{round, socket_addrs_of(addrs), host->fingerprint()};
    EXPECT_TRUE(co_await offers.send(std::move(o)));
    // The answer is sent before the controller connects, so this returns even for a round that is
    // going to fail. If the task has ended instead, the expectation fails and the caller gets an
    // empty offer.
    auto answer = co_await answers.recv();
    EXPECT_TRUE(answer);
    co_return answer.value_or(DirectOffer{});
  }

  // The host's side of a round once it has the answer: the connection the
  // controller kept, checked by its Control lane's header.
  asio::awaitable<Result<Connection>> take(const DirectOffer& answer) {
    // The slot must be open before the controller's first packet arrives, or the attempt is
    // refused; the link delay leaves time for that. On a later round the new slot is opened before
    // the assignment releases the old one, so the count goes from 1 to 2 and back to 1.
    slot = host->open_slot();
    auto [tx, rx] = base::channel<Connection>(ex, 1);
    // The controller presents the same certificate every round, so from the second round on this
    // replaces the previous registration, whose receiver went away when the earlier `take`
    // returned.
    host->expect(answer.cert, std::move(tx));
    auto conn = co_await rx.recv();
    if (!conn) co_return base::fail("nothing handed over");
    // The Control lane is the first stream the controller opens, which is how the host knows this
    // connection is the one kept.
    auto first = co_await conn->accept_uni();
    if (!first) co_return std::unexpected(first.error());
    auto header = co_await lanes::read_lane_header(std::move(*first), clock);
    if (!header || header->session_id != kSessionId || header->kind != LaneKind::control()) {
      co_return base::fail("no Control lane of the session");
    }
    // Stored in the Scene so that the stream outlives this call and a test can go on reading after
    // the header.
    control_lane = std::move(header->stream);
    co_return std::move(*conn);
  }

  base::ManualClock& clock;
  asio::any_io_executor ex;
  base::SeededRandom random{5};
  std::shared_ptr<quic::MemoryNetwork> net;
  udp::endpoint controller_address = at("192.0.2.10");
  udp::endpoint relay_address = at("203.0.113.1");
  udp::endpoint host_address = at("198.51.100.1");
  udp::endpoint decoy_address = at("198.51.100.2");
  udp::endpoint silent_address = at("198.51.100.3");  // nothing answers there
  udp::endpoint stingy_address = at("198.51.100.4");  // a host that takes no lane
  // No endpoint has this address; it only has to be recognisable at the front of the answer.
  udp::endpoint observed = at("203.0.113.77", 40000);
  Peer controller, relay, decoy;
  std::shared_ptr<quic::Endpoint> host_endpoint;
  std::shared_ptr<DirectHost> host;
  base::TaskHandle host_loop, decoy_loop;
  SlotGuard slot;
  Connection relay_connection, relay_far_end;
  std::shared_ptr<paths::SessionShared> session;
  lanes::LaneSenders senders;
  std::array<base::Receiver<lanes::IncomingLane>, proto::kLaneCount> lanes;
  base::Receiver<Bytes> audio;
  base::Receiver<lanes::ControlDatagram> control_datagrams;
  base::Sender<DirectOffer> offers;
  base::Receiver<DirectOffer> answers;
  quic::RecvStream control_lane;
  // Declared last and so destroyed first, while the session, the channels and the endpoints it
  // works with still exist.
  base::TaskHandle task;
};

std::size_t lines(const base::testing::LogCapture& log, std::string_view text) {
  return log.lines_with(text).size();
}

TEST(EstablishDirect, EachOfferIsAnsweredAndThePathHeldUntilItCloses) {
  base::ManualClock clock;
  // A failed round is logged at debug level, so the capture has to be opened that far for the
  // counts to mean anything.
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.start();

    // The decoy comes first in the offer and presents another certificate:
    // the host's own address still makes the path.
    const std::vector<udp::endpoint> to_answer{s.decoy_address, s.host_address};
    const auto answer = co_await s.offer(7, to_answer);
    EXPECT_EQ(answer.round, 7u) << "the round is echoed";
    CO_ASSERT(!answer.addrs.empty());
    EXPECT_EQ(endpoint_of(answer.addrs.front()), s.observed) << "where the relay sees us, first";
    auto conn = co_await s.take(answer);
    CO_ASSERT_OK(conn);
    // The host can have read the lane header before the controller's task gets to install the path
    // and log it; this lets that task catch up.
    co_await settle();
    CO_ASSERT(lines(log, "direct path established") == 1u);
    EXPECT_NE(log.lines_with("direct path established")[0].find("peer=198.51.100.1:4433"), std::string::npos);
    // The decoy's rejection doesn't count as a failed round, because another address of the same
    // attempt succeeded.
    EXPECT_EQ(lines(log, "no direct path this round"), 0u);
    auto installed = s.session->paths().direct();
    CO_ASSERT(installed);
    EXPECT_EQ(installed->remote_address(), s.host_address);

    // Control-lane copies reach the host through the direct writer, and the
    // host's lanes reach the session marked as direct.
    const auto frame = std::make_shared<const Bytes>(Bytes{1, 2, 3});
    s.session->send_direct(frame);
    // The size tells `read_exact` how much to wait for: the three frame bytes, which follow
    // directly after the header `take` consumed.
    Bytes got(3);
    CO_ASSERT_OK(co_await s.control_lane.read_exact(got));
    EXPECT_EQ(got, *frame);
    auto video = co_await lanes::open_lane(*conn, kSessionId, LaneKind::video(0), clock);
    CO_ASSERT_OK(video);
    const Bytes hello{'v'};
    CO_ASSERT_OK(co_await video->write(hello));
    auto arrived = co_await s.lanes[LaneKind::video(0).code()].recv();
    CO_ASSERT(arrived);
    EXPECT_EQ(arrived->source, proto::LaneSource::Direct);

    // The host closes the connection: the path goes, and the next offer is
    // answered with the same fingerprint.
    conn->close(0, "gone");
    // Polls for up to 100 × 10 ms = 1 s of manual time. Sleeping is needed because the close has
    // to cross the link, which `settle` wouldn't allow.
    for (int i = 0; i < 100 && lines(log, "direct path closed: ") == 0; ++i) co_await clock.sleep_for(10ms);
    CO_ASSERT(lines(log, "direct path closed: ") == 1u);
    EXPECT_NE(log.lines_with("direct path closed: ")[0].find("gone"), std::string::npos);
    EXPECT_FALSE(s.session->paths().direct());
    const std::vector<udp::endpoint> to_second{s.host_address};
    const auto second = co_await s.offer(8, to_second);
    EXPECT_EQ(second.round, 8u);
    EXPECT_EQ(second.cert, answer.cert) << "one certificate for the session";
    auto again = co_await s.take(second);
    CO_ASSERT_OK(again);

    // The session ends while the path is up: the task ends and closes it.
    s.offers = {};
    auto why = co_await again->closed();
    EXPECT_NE(why.chain_text().find("closed"), std::string::npos) << why.chain_text();
    co_await s.task.wait();
    EXPECT_FALSE(s.session->paths().direct());
  });
}

TEST(EstablishDirect, AFailedRoundIsADebugLineAndTheNextOfferIsTried) {
  struct Case {
    const char* name;
    std::vector<udp::endpoint> addrs;
    bool open_slot;
    std::string_view error;
    base::Duration after;  // from the offer to the line
  };
  // The unusable addresses are an unspecified one, one with port zero, a multicast and a broadcast
  // one; they are filtered out before dialling, so the round fails at once. Silence runs into the
  // 8 s deadline. The last case offers the host's real address with no slot open, so the acceptor
  // refuses it before any TLS work.
  const Case cases[] = {
      {"nothing offered", {}, true, "the host has no usable address", 0s},
      {"nothing usable", {at("0.0.0.0"), at("198.51.100.1", 0), at("224.0.0.1"), at("255.255.255.255")}, true,
       "the host has no usable address", 0s},
      {"silence", {at("198.51.100.3")}, true, "timed out connecting the direct path", 8s},
      {"the decoy alone", {at("198.51.100.2")}, true, kNotThisHost, 0s},
      {"no open slot at the host", {at("198.51.100.1")}, false, "the peer refused the connection", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    base::testing::LogCapture log("quillet_link::direct=debug");
    run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Scene s(clock, ex);
      co_await s.start();
      // Opened before the offer goes out and held to the end of the case, so a refusal can only
      // come from the case that leaves it closed.
      SlotGuard slot;
      if (c.open_slot) slot = s.host->open_slot();
      const auto sent = clock.now();
      const auto answer = co_await s.offer(1, c.addrs);
      EXPECT_EQ(answer.round, 1u) << "answered all the same";
      // Up to 1000 × 10 ms = 10 s of manual time, enough to outlast the 8 s deadline of the silent
      // case.
      for (int i = 0; i < 1000 && lines(log, "no direct path this round") == 0; ++i) co_await clock.sleep_for(10ms);
      const auto lines_now = log.lines_with("no direct path this round: ");
      CO_ASSERT(lines_now.size() == 1u);
      EXPECT_NE(lines_now[0].find(c.error), std::string::npos) << lines_now[0];
      EXPECT_GE(clock.now() - sent, c.after);
      // With the check above this frames the moment of failure: 8 s to 8.2 s for silence, under
      // 200 ms for the rest. The slack covers handshake round trips and the 10 ms polling step.
      EXPECT_LT(clock.now() - sent, c.after + 200ms);
      EXPECT_FALSE(s.session->paths().direct());

      // The task waits for the next offer, and that one makes the path.
      const std::vector<udp::endpoint> to_next{s.host_address};
      const auto next = co_await s.offer(2, to_next);
      auto conn = co_await s.take(next);
      CO_ASSERT_OK(conn);
      s.offers = {};
      co_await s.task.wait();
    });
  }
}

TEST(EstablishDirect, ANewerOfferReplacesTheAttemptAndThePath) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.start();
    // An attempt on a silent address, overtaken by the next offer: no line.
    const std::vector<udp::endpoint> to_first{s.silent_address};
    const auto first = co_await s.offer(1, to_first);
    // One second into an eight second deadline, the first attempt is still connecting when the
    // next offer arrives.
    co_await clock.sleep_for(1s);
    const std::vector<udp::endpoint> to_second{s.host_address};
    const auto second = co_await s.offer(2, to_second);
    EXPECT_EQ(second.round, 2u);
    auto conn = co_await s.take(second);
    CO_ASSERT_OK(conn);
    // Brings the clock to at least 11 s after the first offer, past its 8 s deadline; an attempt
    // still running would have logged its timeout by now.
    co_await clock.sleep_for(10s);
    EXPECT_EQ(lines(log, "no direct path this round"), 0u) << "the first attempt went without a word";
    EXPECT_EQ(lines(log, "direct path established"), 1u);

    // With the path up, a newer offer closes it ("closed") and is answered.
    const std::vector<udp::endpoint> to_third{s.host_address};
    const auto third = co_await s.offer(3, to_third);
    EXPECT_EQ(third.round, 3u);
    // While we wait here the third attempt may already be arriving. The slot from the second
    // `take` is still held, so it isn't refused, and the close needs one link delay while a
    // handshake needs several, so the next `take` registers in time.
    auto why = co_await conn->closed();
    EXPECT_NE(why.chain_text().find("closed"), std::string::npos) << why.chain_text();
    auto replaced = co_await s.take(third);
    CO_ASSERT_OK(replaced);
    EXPECT_EQ(lines(log, "direct path closed"), 0u) << "replaced, not lost";
    EXPECT_EQ(lines(log, "direct path established"), 2u);
    co_await settle();
    auto installed = s.session->paths().direct();
    CO_ASSERT(installed);
    EXPECT_EQ(installed->remote_address(), s.host_address);
    s.offers = {};
    co_await s.task.wait();
  });
}

TEST(EstablishDirect, WithoutACertificateTheSessionStaysOnTheRelay) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    DirectSurroundings broken;
    broken.make_certificate = []() -> Result<DirectCertificate> {
      return base::fail("can't generate a direct path certificate: no entropy");
    };
    co_await s.start(std::move(broken));
    // Returns although the offer channel is still open and no offer was sent: the certificate is
    // made up front, and without it the task ends.
    co_await s.task.wait();
    const auto warned = log.lines_with("direct paths are unavailable: can't generate a direct path certificate");
    CO_ASSERT(warned.size() == 1u);
    EXPECT_NE(warned[0].find("session_id=1234605616436508552"), std::string::npos) << warned[0];
  });
}

TEST(EstablishDirect, AHostThatTakesNoLaneGetsTheConnectionClosed) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    auto stingy = Peer::on(*s.net, ex, s.stingy_address, {clock, s.random}, make_direct_certificate().value());
    auto config = direct_server_config(stingy.cert);
    // The handshake still succeeds, but the controller may not open a single stream, so it fails
    // at opening the Control lane.
    config.transport.max_remote_uni_streams = 0;
    CO_ASSERT(stingy.endpoint->set_server_config(std::move(config)));
    co_await s.start();
    // Built by hand because `Scene::offer` would put in the host's fingerprint, and the pin has to
    // match this peer for the handshake to pass.
    DirectOffer o{1, socket_addrs_of(std::vector{s.stingy_address}), stingy.cert.fingerprint};
    CO_ASSERT(co_await s.offers.send(std::move(o)));
    auto conn = co_await accept_one(*stingy.endpoint);
    CO_ASSERT_OK(conn);
    auto why = co_await conn->closed();
    EXPECT_NE(why.chain_text().find("lanes"), std::string::npos) << why.chain_text();
    const auto failed = log.lines_with("can't open the direct lanes: ");
    CO_ASSERT(failed.size() == 1u);
    EXPECT_NE(failed[0].find("timed out opening a session lane"), std::string::npos) << failed[0];
    EXPECT_EQ(lines(log, "direct path established"), 0u);
    s.offers = {};
    co_await s.task.wait();
  });
}

}  // namespace
}  // namespace quillet::link::direct
