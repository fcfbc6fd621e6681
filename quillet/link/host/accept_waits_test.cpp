// Acceptance stopped at each of its waits, by the wait's own deadline or by
// cancellation, over an in-memory link on the manual clock. Whichever way
// it stops, the session's registration is gone, no task is left, the
// controller's Control lane is stopped and the host's ends for the
// controller.
#include "quillet/link/host/accept.hpp"

#include <gtest/gtest.h>

#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/handshake/controller_handshake.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/handshake/testing/stopped_waits.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"
#include "quillet/proto/codes.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::host {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using proto::HandshakePattern;

// The host's acceptance and both of the controller's lane calls use this id; with different ids
// the routers could not match the lanes to the session.
constexpr std::uint64_t kWaitSession = 5;
constexpr std::uint32_t kWaitControlCode = 123456;
const handshake::StaticKey kWaitHost = handshake::testing::static_key(100);
const handshake::StaticKey kWaitController = handshake::testing::static_key(1);

using handshake::testing::Stop;

// One wait to stop at. The fields shape the link and the controller so that acceptance passes the
// earlier waits and hangs at this one, and the last two say how its own deadline must end it.
struct Case {
  std::string point;
  HandshakePattern pattern;
  std::uint64_t controller_streams;  // lanes the controller lets the host open
  bool cut_link;                     // nothing arrives: the host's writes queue up to its small window
  bool controller_lane;              // the controller opens its Control lane and writes nothing on it
  std::string deadline_error;
  base::Duration deadline;
};

// Read in the order of the waits. With 0 streams the Control lane can't open; with 1 it opens, and
// the Bulk lane finds none left. First needs a lane and a HandshakeFinish from the controller, so
// it hangs without the lane, or with a silent one. A cut link stalls the answer's write instead.
// Lane opens end after 5 s, handshake waits after 10 s.
const std::vector<Case> kCases = {
    {"Control lane open", HandshakePattern::Known, 0, false, false, "timed out opening a session lane", 5s},
    {"first answer write", HandshakePattern::First, 8, true, false, "the end-to-end handshake writer timed out", 10s},
    {"peer lane wait", HandshakePattern::First, 8, false, false, "the peer didn't open its lane", 10s},
    {"HandshakeFinish read", HandshakePattern::First, 8, false, true, "the end-to-end handshake timed out", 10s},
    {"final answer write", HandshakePattern::Known, 8, true, false, "the end-to-end handshake writer timed out", 10s},
    {"Bulk lane open", HandshakePattern::Known, 1, false, false, "timed out opening a session lane", 5s},
};

// The controller is paired from the start, so the store refuses neither the Known nor the First
// cases and they reach the wait under test.
std::shared_ptr<HostHandler> make_waiting_handler() {
  HostHandler::Identity id;
  std::copy_n(kWaitHost.secret.span().begin(), 32, id.span().begin());
  std::copy_n(kWaitHost.public_key->begin(), 32, id.span().begin() + 32);
  HostGate gate{"482913", {{proto::key_to_hex(*kWaitController.public_key), "desk", 0}}, false};
  auto status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  return HostHandler::create(id, gate, [](const HostGate&) {}, status);
}

// Only the init bytes are kept. The controller's handshake state is dropped here, so no one ever
// answers the host and a HandshakeFinish can't arrive.
Bytes controller_init(HandshakePattern pattern) {
  handshake::ControllerParams p{kWaitController, kWaitControlCode};
  if (pattern == HandshakePattern::Known) p.saved_host_key = *kWaitHost.public_key;
  return handshake::ControllerHandshake::create(std::move(p)).value().init();
}

// Reads a lane to its end, whichever way it ends.
asio::awaitable<bool> ends(quic::RecvStream& stream) {
  // A reset counts as an end just as a clean finish does; only an error that carries TimedOut
  // gives false. At most 1 MiB is read.
  auto got = co_await stream.read_to_end(1 << 20);
  co_return got || !got.error().has<base::TimedOut>();
}

// Connects the two ends, shapes the link for the case, starts the acceptance and stops it, then
// looks at what is left on the host and at what the controller sees of its lanes.
asio::awaitable<void> stop_at(const Case& c, Stop stop, base::ManualClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  base::SeededRandom random(7);
  auto net = quic::MemoryNetwork::create(ex, clock, 7);
  const quic::EndpointContext context{clock, random};
  auto [host, ctl] = handshake::testing::host_and_controller(*net, ex, context);
  quic::TransportConfig ctl_transport;
  // Longer than the 10 s deadlines and the 30 s waits further down, so moving the manual clock
  // through them doesn't end the connection by idleness and hide the result.
  ctl_transport.idle_timeout = 120s;
  ctl_transport.keep_alive = 0ms;
  // The limit the controller grants is what holds the host back, so it must be set before the
  // connection is made.
  ctl_transport.max_remote_uni_streams = c.controller_streams;
  quic::TransportConfig host_transport = ctl_transport;
  // The host grants enough streams in every case, so the controller's own lane is never what
  // blocks.
  host_transport.max_remote_uni_streams = 8;
  if (c.cut_link) host_transport.send_window = 32;  // the lane header and a part of an answer
  ctl.serve(ctl_transport);
  const auto dial = host.dial_config(ctl.cert.fingerprint, host_transport);
  // Both must run at once: the connect finishes only with a peer that accepts.
  auto [host_conn, ctl_conn] = co_await (host.endpoint->connect(ctl.address, dial) && accept_one(*ctl.endpoint));
  CO_ASSERT_OK(host_conn);
  CO_ASSERT_OK(ctl_conn);
  auto host_router = lanes::LaneRouter::create(ex, *host_conn, clock);
  auto ctl_router = lanes::LaneRouter::create(ex, *ctl_conn, clock);
  // Registered before the acceptance starts, so the host's Control lane has a session to arrive at
  // and can be read at the end.
  auto ctl_lanes = lanes::SessionLanes::create(ctl_router, kWaitSession);
  std::optional<quic::SendStream> ctl_lane;
  // The stream is held in `ctl_lane` until the end. Letting it go earlier could end the lane, and
  // the host would then not be waiting for a silent one.
  if (c.controller_lane) {
    auto opened = co_await lanes::open_lane(*ctl_conn, kWaitSession, lanes::LaneKind::control(), clock);
    CO_ASSERT_OK(opened);
    ctl_lane.emplace(std::move(*opened));
  }
  // Cut only now, because connecting needs packets to get through. With a loss of 1.0 no
  // acknowledgement can free the host's send window.
  if (c.cut_link) net->connect(host.address, ctl.address, quic::LinkDirection{.loss = 1.0});

  const auto started = clock.now();
  std::optional<base::Result<AcceptedSession>> got;
  auto task = base::spawn(ex, [&, handler = make_waiting_handler()]() -> base::Awaitable<void> {
    // The manual clock replaces the default system clock; without it the deadlines would run in
    // real time and stop_waiting could not reach them.
    AcceptInputs inputs{*host_conn, host_router, kWaitSession, controller_init(c.pattern), kWaitControlCode, handler, &clock};
    got = co_await accept_end_to_end(std::move(inputs));
  });
  co_await handshake::testing::stop_waiting(task, got, stop, clock, started, c.deadline_error, c.deadline);
  // Read once, without polling: the registration must be gone as soon as the stop is complete.
  EXPECT_EQ(host_router->registered(), 0u);

  // The link has to work again, or the end of the host's lane could not reach the controller.
  if (c.cut_link) net->connect(host.address, ctl.address, quic::LinkDirection{});
  if (ctl_lane) {
    auto stopped = co_await base::with_timeout(clock, 30s, ctl_lane->done());
    EXPECT_TRUE(!stopped && stopped.error().has<quic::StreamStopped>()) << "the host let the controller's lane go";
  }
  // With no streams granted the host never opened a Control lane, so there is none to wait for.
  if (c.controller_streams > 0) {
    // This call takes a point in time, while with_timeout takes a duration.
    auto lane = co_await lanes::await_peer_lane(ctl_lanes.lane(lanes::LaneKind::control()), clock.now() + 30s, clock);
    CO_ASSERT_OK(lane);
    auto ended = co_await base::with_timeout(clock, 30s, ends(lane->stream));
    // The outer result fails when 30 s pass without an end, the inner value when the read itself
    // timed out.
    EXPECT_TRUE(ended && *ended) << "the host's Control lane ends";
  }
  host_router->close();
  ctl_router->close();
  host_conn->close(0, "");
  ctl_conn->close(0, "");
}

// Moves the clock to the wait's own limit, so the case's error text and duration are checked along
// with the clean-up.
TEST(AcceptWaits, EachWaitLeavesNothingBehindWhenItsDeadlinePasses) {
  handshake::testing::stop_each(kCases, Stop::Deadline, stop_at);
}

// Stops the same waits from outside, where acceptance gets no error to return and the clean-up
// rests on destroying what the operation holds.
TEST(AcceptWaits, EachWaitLeavesNothingBehindWhenCancelled) {
  handshake::testing::stop_each(kCases, Stop::Cancel, stop_at);
}

}  // namespace
}  // namespace quillet::link::host
