// The host's direct-path task against a scripted controller: over an
// in-memory network on the manual clock (rounds, answers, intake, the path's
// life and its switches), and once on loopback UDP for the punches.
#include "quillet/link/direct/direct_host_task.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::link::direct {
namespace {

using namespace quic::test;
using namespace std::chrono_literals;
using quic::Connection;

// The task's inputs, the sealer and the lane the test opens itself share this id, so the lane
// header check below has one value to compare with.
constexpr std::uint64_t kSession = 0x5e55;

udp::endpoint at(std::string_view ip, unsigned short port = 4433) { return {asio::ip::make_address(ip), port}; }

// Nothing resets a capture, so counts taken in the middle of a test are running totals: the path
// test reads 1 switch line, then waits for the third.
std::size_t lines(const base::testing::LogCapture& log, std::string_view text) {
  return log.lines_with(text).size();
}

// The session around the task: its relay connection, path record, queue and
// channels, and the test's ends of them (it plays the receive loop and the
// controller).
struct Session {
  // Builds both ends of every channel. The receivers the task needs stay here until run() moves
  // them out; the senders stay with the test.
  Session(base::Clock& clock, asio::any_io_executor ex, Connection relay) : ex(ex) {
    shared = paths::SessionShared::create(ex, std::move(relay), clock);
    sealer = std::make_shared<paths::DatagramSealer>(
        kSession, crypto::SealState{crypto::AesGcmKey(crypto::testing::key_from_seed(3))});
    queue = std::make_shared<queue::SendQueue>(ex);
    // Senders and receivers are indexed by lane code, which is how the path test finds the Control
    // lane that b opened.
    for (std::size_t i = 0; i < proto::kLaneCount; ++i) {
      auto [tx, rx] = base::channel<lanes::IncomingLane>(ex, 8);
      senders.lanes[i] = std::move(tx);
      lane_rx[i] = std::move(rx);
    }
    // Only the sending ends are kept. The receivers are dropped on the spot, because no test here
    // reads sound or control datagrams.
    senders.audio = base::channel<Bytes>(ex, 8).first;
    senders.control = base::channel<lanes::ControlDatagram>(ex, 8).first;
    std::tie(offers, offers_rx) = base::channel<proto::DirectOffer>(ex, 4);
    std::tie(echoes, echoes_rx) = base::channel<EchoSample>(ex, 8);
    std::tie(start, start_rx) = base::channel<SessionRunning>(ex, 1);
  }

  // Moves the three receivers out, so it can be called once per Session; the cancellation test
  // builds a second Session for its second task. The clock and the random source are passed as
  // pointers and must outlive the task.
  base::TaskHandle run(std::shared_ptr<DirectHost> host, udp::endpoint observed, base::Clock& clock,
                       base::Random& random) {
    DirectHostInputs in;
    in.observed = observed;
    in.direct_host = std::move(host);
    in.shared = shared;
    in.sealer = sealer;
    // The lambda holds its own reference to the counter, so a call stays valid even if the task
    // outlives this Session. The feedback input is left null, which means there is no rate control
    // to reset.
    in.request_keyframe = [k = keyframes] { ++*k; };
    in.control = queue;
    in.lanes = senders;
    in.offers = std::move(offers_rx);
    in.echoes = std::move(echoes_rx);
    in.start = std::move(start_rx);
    in.session_id = kSession;
    // Finds no route, so this lookup adds no address of the machine running the test to the offer.
    in.candidates.route = [](const udp::endpoint&) { return std::optional<asio::ip::address>(); };
    in.clock = &clock;
    in.random = &random;
    return base::spawn(ex, run_direct_host(std::move(in)), "direct host");
  }

  // The next offer the task queued on the Control lane.
  asio::awaitable<proto::DirectOffer> next_offer() {
    // Waits until the task queues something, so under the manual clock the time at which this
    // returns is the time of the offer. The timing checks rely on that.
    auto frame = co_await queue->pop(queue::kControlQueue);
    EXPECT_TRUE(frame);
    if (!frame) co_return proto::DirectOffer{};
    // A frame is a little-endian 32-bit length followed by the message: with a length of 60, bytes
    // 4 to 63 are decoded.
    const auto length = base::load_le<std::uint32_t>(frame->data());
    auto decoded = proto::HostMsg::decode(ByteView(*frame).subspan(4, length));
    EXPECT_TRUE(decoded);
    const auto& msg = std::get<proto::HostMsg>(*decoded);
    // Throws if the task queued any other kind of message, so an unexpected one fails the test
    // instead of being skipped.
    co_return std::get<proto::HostMsg::Direct>(msg.value).offer;
  }

  asio::any_io_executor ex;
  std::shared_ptr<paths::SessionShared> shared;
  std::shared_ptr<paths::DatagramSealer> sealer;
  std::shared_ptr<queue::SendQueue> queue;
  lanes::LaneSenders senders;
  std::array<base::Receiver<lanes::IncomingLane>, proto::kLaneCount> lane_rx;
  base::Sender<proto::DirectOffer> offers;
  base::Receiver<proto::DirectOffer> offers_rx;
  base::Sender<EchoSample> echoes;
  base::Receiver<EchoSample> echoes_rx;
  base::Sender<SessionRunning> start;
  base::Receiver<SessionRunning> start_rx;
  // Counts keyframe requests over the Session's whole life; it is shared with the callback given
  // to the task.
  std::shared_ptr<int> keyframes = std::make_shared<int>(0);
};

// The host's relay endpoint with its relay connection and acceptor, and
// controller endpoints, on an in-memory network.
struct Scene {
  Scene(base::ManualClock& c, asio::any_io_executor executor)
      : clock(c), ex(executor), net(quic::MemoryNetwork::create(ex, clock, 5)) {}

  // Has to finish before a test touches the session or the task, both of which are created at its
  // end. The task is already running by then but waits for the start signal.
  asio::awaitable<void> setup() {
    // Probe times are counted from the clock's start: leave room for round trips.
    co_await clock.sleep_for(1s);
    relay = Peer::on(*net, ex, relay_address, {clock, random}, *quic::make_self_signed_certificate("quillet"));
    relay.serve();
    // The relay link has a 10 ms delay and controller links 2 ms. The path switches don't depend
    // on these, since the tests make up the echo times themselves.
    net->connect(host_address, relay_address, quic::LinkDirection{.delay = 10ms});
    host_endpoint = *quic::Endpoint::create(ex, net->bind(host_address).value(), {clock, random});
    const auto dial = relay.dial_config(relay.cert.fingerprint);
    // Both sides are awaited together because a handshake needs each of them to make progress;
    // awaiting connect alone first would leave nobody accepting.
    auto [c, s] = co_await (host_endpoint->connect(relay_address, dial) && accept_one(*relay.endpoint));
    EXPECT_TRUE(c && s);
    relay_far = std::move(*s);
    // No punch socket is passed: this network lives in memory. The loopback test at the end passes
    // a real one.
    host = DirectHost::create(ex, host_endpoint, nullptr, *c, clock).value();
    loop = base::spawn(ex, DirectHost::accept_loop(host), "direct accept loop");
    session.emplace(clock, ex, *c);
    // The address given as observed is the one controllers dial, so the first test can expect it
    // at the front of the offer.
    task = session->run(host, host_address, clock, random);
  }

  struct Controller {
    std::shared_ptr<quic::Endpoint> endpoint;
    udp::endpoint address;
  };
  // Gives each controller its own link and endpoint. The address has to be new to the network, as
  // it is bound here.
  Controller controller(std::string_view ip) {
    Controller c{nullptr, at(ip)};
    net->connect(host_address, c.address, quic::LinkDirection{.delay = 2ms});
    c.endpoint = *quic::Endpoint::create(ex, net->bind(c.address).value(), {clock, random});
    return c;
  }
  // Every controller dials with the scene's one certificate, so two of them match the same
  // registered fingerprint and can compete within a single punch window.
  asio::awaitable<Result<Connection>> dial(const Controller& c) {
    const quic::ClientConfig cfg = direct_client_config(cert, host->fingerprint()).value();
    co_return co_await c.endpoint->connect(host_address, cfg);
  }
  // The round is a parameter so that a test can also answer with a wrong one.
  proto::DirectOffer answer(std::uint32_t round, std::vector<udp::endpoint> addrs) const {
    return proto::DirectOffer{round, socket_addrs_of(addrs), cert.fingerprint};
  }

  base::ManualClock& clock;
  asio::any_io_executor ex;
  base::SeededRandom random{17};
  std::shared_ptr<quic::MemoryNetwork> net;
  udp::endpoint host_address = at("192.0.2.1");
  udp::endpoint relay_address = at("192.0.2.100");
  Peer relay;
  Connection relay_far;
  std::shared_ptr<quic::Endpoint> host_endpoint;
  std::shared_ptr<DirectHost> host;
  base::TaskHandle loop;
  DirectCertificate cert = make_direct_certificate().value();  // the controller's
  std::optional<Session> session;
  // Declared last and so destroyed first: the task is gone before the session, host and endpoints
  // it works with.
  base::TaskHandle task;
};

TEST(RunDirectHost, ASilentControllerCostsThreeRoundsThenTheSessionStaysOnTheRelay) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.setup();
    auto& session = *s.session;
    // Uses up one second of the manual clock, which is why t0 is taken only after the start
    // signal.
    auto early = co_await base::with_timeout(clock, 1s, session.queue->pop(queue::kControlQueue));
    EXPECT_FALSE(early) << "nothing before the start signal";

    (void)session.start.try_send({});
    const base::TimePoint t0 = clock.now();
    const auto first = co_await session.next_offer();
    EXPECT_EQ(first.round, 1u);
    EXPECT_EQ(first.cert, s.host->fingerprint());
    CO_ASSERT(!first.addrs.empty());
    EXPECT_EQ(endpoint_of(first.addrs.front()), s.host_address) << "the observed address first";

    // Another round's answer is dropped, and the wait still ends 10 s after
    // the offer went out.
    co_await clock.sleep_for(5s);
    (void)session.offers.try_send(s.answer(7, {at("192.0.2.10")}));
    // Had the stray answer restarted the wait, this offer would come at 5 + 10 + 10 = 25 s instead
    // of 20 s.
    const auto second = co_await session.next_offer();
    EXPECT_EQ(second.round, 2u);
    EXPECT_EQ(clock.now() - t0, 20s) << "10 s of waiting, then a 10 s pause";
    const auto third = co_await session.next_offer();
    EXPECT_EQ(third.round, 3u);
    EXPECT_EQ(clock.now() - t0, 60s) << "then a 30 s pause";
    co_await s.task.wait();
    // The third offer went out at 60 s and its 10 s wait ends at 70 s, so no pause follows the
    // last failure.
    EXPECT_EQ(clock.now() - t0, 70s);
  });
  EXPECT_EQ(lines(log, "offering a direct path"), 3u);
  // Two, not three: the third failure is reported by the final line about staying on the relay.
  EXPECT_EQ(lines(log, "no direct path this round"), 2u);
  EXPECT_EQ(lines(log, "no direct path (symmetric NAT or a firewall?), staying on the relay"), 1u);
}

TEST(RunDirectHost, AnOfferThatCantBeQueuedEndsTheTaskSilentlyAndClosesItsSlot) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=info");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.setup();
    // Closed before the start signal, so already the first offer is refused.
    s.session->queue->close_lane(queue::kControlQueue);
    (void)s.session->start.try_send({});
    const base::TimePoint t0 = clock.now();
    co_await s.task.wait();
    // The manual clock hasn't moved, so the task neither waited for an answer nor paused for
    // another round.
    EXPECT_EQ(clock.now(), t0);
    auto refused = co_await s.dial(s.controller("192.0.2.10"));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "the peer refused the connection") << "no slot is left open";
  });
  // The text is part of the offering, failure and established lines alike, so zero rules them all
  // out at info level.
  EXPECT_EQ(lines(log, "direct path"), 0u);
}

TEST(RunDirectHost, CancellingTheTaskClosesItsSlotAndUndoesItsRegistration) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=debug");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.setup();
    auto& session = *s.session;
    const auto c = s.controller("192.0.2.10");

    // Cancelled while waiting for the answer: the slot closes.
    (void)session.start.try_send({});
    (void)co_await session.next_offer();
    s.task.cancel();
    co_await s.task.wait();
    // An open slot would have let this handshake through, as the dial further down shows.
    auto refused = co_await s.dial(c);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "the peer refused the connection");

    // Cancelled in the punch window: the fingerprint isn't registered
    // anymore, so with a slot open elsewhere the connection waits for a
    // registration until the acceptor gives up.
    Session again(clock, ex, s.host->connection());
    s.task = again.run(s.host, s.host_address, clock, s.random);
    (void)again.start.try_send({});
    const auto offer = co_await again.next_offer();
    (void)again.offers.try_send(s.answer(offer.round, {c.address}));
    // One second lies well inside the 8 s punch window, so the cancellation arrives while the
    // fingerprint is registered.
    co_await clock.sleep_for(1s);
    s.task.cancel();
    co_await s.task.wait();
    // Held to the end of the test. Without an open slot the dial would be refused during the
    // handshake and would say nothing about the registration.
    SlotGuard other = s.host->open_slot();
    auto dialled = co_await s.dial(c);
    CO_ASSERT_OK(dialled);
    // Goes one second past the acceptor's deadline, so that its log line has been written before
    // the counts below.
    co_await clock.sleep_for(kAcceptDeadline + 1s);
  });
  EXPECT_EQ(lines(log, "a direct connection isn't expected by any session"), 1u);
  EXPECT_EQ(lines(log, "refused a direct connection"), 0u);
}

// Feeds echoes as the session's receive loop would: one per path every
// 250 ms, each `rtt` after its probe.
asio::awaitable<void> echo_both(base::Sender<EchoSample> echoes, base::Clock& clock, double relay_ms,
                                double direct_ms) {
  for (;;) {
    // Microseconds, unsigned: a 20 ms round trip gives now - 20000, which would wrap around if the
    // clock stood at 5000.
    const std::uint64_t now = base::process_micros(clock);
    (void)echoes.try_send(EchoSample{LaneSource::Relay, now - static_cast<std::uint64_t>(relay_ms * 1000)});
    (void)echoes.try_send(EchoSample{LaneSource::Direct, now - static_cast<std::uint64_t>(direct_ms * 1000)});
    // The first pair goes out at once, so the third sample of each path arrives after 500 ms. The
    // loop has no end of its own and must be cancelled.
    co_await clock.sleep_for(kProbeInterval);
  }
}

TEST(RunDirectHost, TheFirstConnectionToCarryALaneBecomesThePathThatMediaFollows) {
  base::ManualClock clock;
  base::testing::LogCapture log("quillet_link::direct=info");
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Scene s(clock, ex);
    co_await s.setup();
    auto& session = *s.session;
    (void)session.start.try_send({});
    const auto offer = co_await session.next_offer();
    const auto a = s.controller("192.0.2.10");
    const auto b = s.controller("192.0.2.11");
    (void)session.offers.try_send(s.answer(offer.round, {a.address, b.address}));

    // Handed over first, a's connection carries no lane; b's does.
    auto ca = co_await s.dial(a);
    CO_ASSERT_OK(ca);
    auto cb = co_await s.dial(b);
    CO_ASSERT_OK(cb);
    // This lane is what makes b the winner; the completed handshakes alone decide nothing.
    auto ours = co_await lanes::open_lane(*cb, kSession, lanes::LaneKind::control(), clock);
    CO_ASSERT_OK(ours);
    auto theirs = co_await cb->accept_uni();
    CO_ASSERT_OK(theirs);
    auto header = co_await lanes::read_lane_header(std::move(*theirs), clock);
    CO_ASSERT(header);
    EXPECT_EQ(header->session_id, kSession);
    EXPECT_EQ(header->kind, lanes::LaneKind::control()) << "the host's Control lane on the direct path";
    const auto installed = session.shared->paths().direct();
    CO_ASSERT(installed);
    EXPECT_EQ(installed->remote_address(), b.address);
    // direct() returns the path as soon as it is installed, direct_if_active() only once media has
    // moved to it.
    EXPECT_FALSE(session.shared->paths().direct_if_active()) << "installed inactive";
    auto first = co_await session.lane_rx[lanes::LaneKind::control().code()].recv();
    CO_ASSERT(first);
    EXPECT_EQ(first->source, LaneSource::Direct) << "b's lane reached the session's readers";
    // The timeout turns a connection that is never closed into a failed check instead of a hang.
    auto a_closed = co_await base::with_timeout(clock, 1s, ca->closed());
    EXPECT_TRUE(a_closed) << "the other connection is dropped";
    // Dialled well before the 8 s window would have run out, so the refusal shows that the slot
    // closes when a winner is found.
    auto late = co_await s.dial(s.controller("192.0.2.12"));
    CO_ASSERT(!late);
    EXPECT_EQ(late.error().message(), "the peer refused the connection") << "the window's slot is closed";

    // Direct is faster: media moves at the first tick with three samples.
    auto feeder = base::spawn(ex, echo_both(session.echoes, clock, 20, 10), "echoes");
    // Covers the echoes at 0, 250, 500 and 750 ms, one more than the three samples needed.
    co_await clock.sleep_for(1s);
    EXPECT_EQ(lines(log, "video and audio switch paths"), 1u);
    EXPECT_EQ(lines(log, "to=Direct lost=false relay_ms=20.0 direct_ms=10.0"), 1u);
    EXPECT_TRUE(session.shared->paths().direct_if_active());

    // The media writer fails on the direct path: back at once, a keyframe
    // asked for, and direct again after the 5 s hold-off and 2 s.
    session.shared->add_direct_failure();
    co_await clock.sleep_for(1ms);
    EXPECT_EQ(lines(log, "to=Relay lost=true"), 1u);
    EXPECT_FALSE(session.shared->paths().direct_if_active());
    // The total of one also shows that the earlier move to the direct path asked for no keyframe.
    EXPECT_EQ(*session.keyframes, 1);
    const base::TimePoint failed = clock.now();
    // Waits for the third switch line, the return to direct; the 10 s bound keeps a missing switch
    // from looping forever.
    while (lines(log, "video and audio switch paths") < 3 && clock.now() - failed < 10s) {
      co_await clock.sleep_for(50ms);
    }
    EXPECT_GE(clock.now() - failed, 7s);
    // The 300 ms of slack are one 250 ms tick plus one 50 ms step of the polling loop above.
    EXPECT_LT(clock.now() - failed, 7s + 300ms);
    EXPECT_TRUE(session.shared->paths().direct_if_active());

    // The controller closes: the path goes without a switch line, media is
    // back on the relay with a keyframe, and round 2 follows 2 s later.
    cb->close(0, "bye");
    const base::TimePoint closed = clock.now();
    const auto next = co_await session.next_offer();
    EXPECT_EQ(next.round, 2u);
    EXPECT_GE(clock.now() - closed, 2s);
    EXPECT_LT(clock.now() - closed, 2s + 100ms);
    EXPECT_EQ(lines(log, "video and audio switch paths"), 3u);
    // One request for the failure and one for the close; the second move to direct added none.
    EXPECT_EQ(*session.keyframes, 2);
    EXPECT_FALSE(session.shared->paths().direct());
    feeder.cancel();
    s.task.cancel();
    co_await s.task.wait();
  });
  EXPECT_EQ(lines(log, "direct path established"), 1u);
  EXPECT_EQ(lines(log, "peer=192.0.2.11:4433"), 1u);
  EXPECT_EQ(lines(log, "direct path closed: the peer closed the connection: bye"), 1u);
}

// On loopback UDP, with the relay socket dual-stack: every target gets 30
// punches from the relay endpoint's port, IPv4 ones through their mapped form.
TEST(RunDirectHost, PunchesThirtyBurstsToEveryTargetFromTheRelaySocket) {
  // With a manual clock for the task, its 8 s window passes in a fraction of a second of real
  // time.
  base::ManualClock clock;  // the task's; QUIC runs on the real clock here
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto punch = quic::bind_quic_socket(ex, false);
    CO_ASSERT_OK(punch);
    // The endpoint and the DirectHost below share this one socket, which is why punches carry the
    // relay connection's source port.
    auto host_endpoint = *quic::Endpoint::create(ex, (*punch)->inner());
    Peer relay = Peer::make(ex);
    relay.serve();
    const auto dial = relay.dial_config(relay.cert.fingerprint);
    auto [c, far] = co_await (host_endpoint->connect(relay.address, dial) && accept_one(*relay.endpoint));
    CO_ASSERT(c && far);
    auto host = DirectHost::create(ex, host_endpoint, *punch, *c, clock).value();

    std::vector<asio::ip::udp::socket> targets;
    std::vector<udp::endpoint> addrs;
    // Port 0 lets the system pick free ports. The sockets are read only after the loop, so the
    // punches wait in their receive buffers.
    for (int i = 0; i < 2; ++i) {
      targets.emplace_back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      addrs.push_back(targets.back().local_endpoint());
    }
    base::SeededRandom random{3};
    Session session(clock, ex, *c);
    auto task = session.run(host, relay.address, clock, random);
    (void)session.start.try_send({});
    const auto offer = co_await session.next_offer();
    (void)session.offers.try_send(
        proto::DirectOffer{offer.round, socket_addrs_of(addrs), make_direct_certificate()->fingerprint});
    // 90 steps of 100 ms make 9 s, past both the 3 s of bursts and the 8 s window. The short real
    // sleep after each step lets the task and the sockets run.
    for (int i = 0; i < 90; ++i) {
      clock.advance(100ms);
      co_await sleep(2ms);
    }
    const auto port = host_endpoint->local_endpoint()->port();
    for (auto& target : targets) {
      int punches = 0;
      // Checked before each read because receive_from would block on an empty socket.
      while (target.available() > 0) {
        std::array<std::uint8_t, 64> buf{};
        udp::endpoint from;
        // The buffer is larger than a punch, so a datagram of more than 4 bytes would show up in
        // the size check.
        const std::size_t n = target.receive_from(asio::buffer(buf), from);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(buf[0], 0x00);
        EXPECT_EQ(from.port(), port);
        ++punches;
      }
      // An exact count, so a lost burst fails the test just as an extra one does.
      EXPECT_EQ(punches, kPunchBursts);
    }
    task.cancel();
    co_await task.wait();
  });
}

}  // namespace
}  // namespace quillet::link::direct
