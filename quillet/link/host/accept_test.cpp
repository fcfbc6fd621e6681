// A controller's session accepted through the relay in process, with the
// host's real pairing store deciding: who gets in and how, what each refusal
// tells the controller and costs the store, and that nothing of a session
// is left once it is refused or dropped.
#include "quillet/link/host/accept.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/problem.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::host {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using handshake::Admission;
using handshake::ControllerEstablished;
using handshake::ControllerHandshake;
using handshake::ControllerParams;
using handshake::testing::static_key;
using proto::HandshakePattern;
using proto::Problem;

// The controller gets this in its params and the host in AcceptInputs, so a refusal in these tests
// doesn't come from differing control codes.
constexpr std::uint32_t kControlCode = 123456;
constexpr std::string_view kPairingCode = "482913";
const handshake::StaticKey kHost = static_key(100);
const handshake::StaticKey kController = static_key(1);

// Builds a real handler around the fixed host key pair. The identity holds the secret in bytes 0
// to 31 and the public key in bytes 32 to 63; swapping the halves would give the host another
// identity than the kHost key a Known controller has saved. The callback for gate changes does
// nothing, so what a test learns about pairings it reads from the handler itself.
std::shared_ptr<HostHandler> make_handler(HostGate gate) {
  HostHandler::Identity id;
  std::copy_n(kHost.secret.span().begin(), 32, id.span().begin());
  std::copy_n(kHost.public_key->begin(), 32, id.span().begin() + 32);
  auto status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  return HostHandler::create(id, gate, [](const HostGate&) {}, status);
}

// The pairing code is set whether or not the controller is listed, so a test can start from an
// empty store and still pair. The entry is looked up by the controller's public key in hex, which
// is why both sides must use kController.
HostGate paired_gate(bool paired) {
  HostGate gate{std::string(kPairingCode), {}, false};
  if (paired) gate.paired.push_back({proto::key_to_hex(*kController.public_key), "desk", 0});
  return gate;
}

// The params carry no pattern field: the handshake takes its pattern from which optional member is
// filled. A pairing code gives Pairing, a saved host key gives Known, and neither gives First. The
// pairing code argument matters for Pairing only.
ControllerParams controller(HandshakePattern pattern, std::string_view pairing_code = kPairingCode) {
  ControllerParams p{kController, kControlCode};
  if (pattern == HandshakePattern::Pairing) p.pairing_code = std::string(pairing_code);
  if (pattern == HandshakePattern::Known) p.saved_host_key = *kHost.public_key;
  p.intro.name = "desk";
  p.intro.settings = {.fps = 30, .bitrate_kbps = 4000};
  return p;
}

// What both sides ended with. An empty optional means that side hasn't returned yet, which differs
// from a Result holding an error, so checks test the optional before they look into the Result.
struct Attempt {
  std::optional<base::Result<AcceptedSession>> host;
  std::optional<base::Result<ControllerEstablished>> controller;
  std::shared_ptr<lanes::LaneRouter> router;
};

// Runs both sides of one session through the relay and hands them to
// `check` before the pair is closed.
asio::awaitable<void> attempt(tools::relay::testing::SessionFixture& fixture, std::shared_ptr<HostHandler> handler,
                              ControllerParams params, const std::function<asio::awaitable<void>(Attempt&)>& check,
                              bool direct_paths = false) {
  // Created before the pair, because the relay session is opened with the init message this
  // handshake produces.
  auto ctl = ControllerHandshake::create(std::move(params));
  CO_ASSERT_OK(ctl);
  auto pair = co_await fixture.pair(ctl->init());
  CO_ASSERT_OK(pair);
  auto ex = co_await asio::this_coro::executor;
  Attempt out;
  out.router = pair->host_router;
  // The host runs as a task of its own because the two sides wait for each other's messages;
  // awaiting one before starting the other would stall. The task refers to `out` and `pair`, so it
  // is declared after them and goes first when this frame is destroyed.
  auto host_task = base::spawn(ex, [&out, &pair, handler, direct_paths, ex]() -> base::Awaitable<void> {
    AcceptInputs inputs{pair->host.connection, pair->host_router, pair->incoming.session_id, pair->incoming.init,
                        kControlCode, handler};
    if (direct_paths) {
      auto made = direct::DirectHost::create(ex, pair->host.endpoint, pair->host.punch, pair->host.connection);
      // The streamed operand is evaluated only when the expectation fails, so error() isn't
      // touched on a good result.
      EXPECT_TRUE(made) << made.error().chain_text();
      if (made) inputs.direct_host = *made;
      inputs.observed = pair->host.connection.remote_address();
    }
    out.host = co_await accept_end_to_end(std::move(inputs));
  });
  handshake::ControllerEstablishInput input{pair->controller->connection.connection, pair->controller->router,
                                            pair->grant.session_id};
  // Moves the controller's handshake out of its Result, so `ctl` must not be used after this.
  out.controller = co_await handshake::establish_handshake(std::move(*ctl), std::move(input));
  // The controller can finish before the host has stored its result. The wait is bounded at 5000
  // sleeps of 1 ms, so at least 5 s; after that `host` stays empty and the check's first assertion
  // reports it.
  for (int i = 0; !out.host && i < 5000; ++i) co_await sleep(1ms);
  co_await check(out);
  // Drops the session, with its tasks, and the router reference while the connection is still
  // open; only then is the pair closed under them.
  out = {};
  co_await pair->close();
}

// Waits (briefly) until the router holds `n` sessions.
asio::awaitable<std::size_t> registered(const lanes::LaneRouter& router, std::size_t n) {
  // Polls up to 500 times, 2 ms apart, so about a second. It returns the count as it stands even
  // when the wait runs out, so a failed expectation shows how many sessions were left.
  for (int i = 0; router.registered() != n && i < 500; ++i) co_await sleep(2ms);
  co_return router.registered();
}

// Takes the three ways in one after another through the same relay fixture, with a new handler for
// each case, so that a pairing made in one case can't admit the controller in another.
TEST(AcceptEndToEnd, KnownFirstAndPairingAreAdmittedWithTheirSessionSetUp) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    struct Case {
      std::string name;
      HandshakePattern pattern;
      bool paired;
      Admission admission;
    };
    // A First handshake from a listed controller counts as Known, since the store decides and not
    // the pattern. The pairing case starts with an empty store and must report Paired.
    const std::vector<Case> cases = {
        {"known", HandshakePattern::Known, true, Admission::Known},
        {"first contact of a paired controller", HandshakePattern::First, true, Admission::Known},
        {"pairing", HandshakePattern::Pairing, false, Admission::Paired},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto handler = make_handler(paired_gate(c.paired));
      co_await attempt(**fixture, handler, controller(c.pattern), [&](Attempt& a) -> asio::awaitable<void> {
        CO_ASSERT(a.host && a.controller);
        CO_ASSERT_OK(*a.host);
        CO_ASSERT_OK(*a.controller);
        AcceptedSession& s = **a.host;
        EXPECT_EQ(s.admission, c.admission);
        EXPECT_EQ(s.known(), c.admission == Admission::Known);
        EXPECT_EQ(s.controller_key, *kController.public_key);
        // Both ends work out the safety code on their own, and people can compare them only if the
        // two strings match.
        EXPECT_EQ(s.safety_code, (*a.controller)->result.safety_code);
        EXPECT_EQ(s.intro.name, "desk");
        // For the pairing case this shows that the handshake itself added the controller; in the
        // other two it was listed from the start.
        EXPECT_TRUE(handler->is_paired(*kController.public_key));
        EXPECT_EQ(a.router->registered(), 1u);
        EXPECT_FALSE(s.tasks.writer.finished());
        EXPECT_FALSE(s.tasks.streams.finished());
        EXPECT_FALSE(s.tasks.direct.valid()) << "no direct host, no direct path";

        // Dropping the session stops its tasks and frees its registration.
        a.host.reset();
        // Resetting the optional destroys the session and its SessionTasks. The count is polled
        // rather than read once, so a removal that needs a few turns of the executor still passes.
        EXPECT_EQ(co_await registered(*a.router, 0), 0u);
      });
    }
    co_await (*fixture)->close();
  });
}

// With the connection's direct host the session has its direct-path task,
// which offers nothing before the session runs.
TEST(AcceptEndToEnd, WithADirectHostTheSessionOffersADirectPathOnceItRuns) {
  // Installed before the coroutine starts, at debug level for the direct-path target, because the
  // log is where this test sees an offer being made.
  base::testing::LogCapture log("quillet_link::direct=debug");
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto handler = make_handler(paired_gate(true));
    auto check = [&](Attempt& a) -> asio::awaitable<void> {
      CO_ASSERT(a.host && a.controller);
      CO_ASSERT_OK(*a.host);
      AcceptedSession& s = **a.host;
      CO_ASSERT(s.tasks.direct.valid());
      // Gives the direct-path task time to make an offer too early; checking at once would pass
      // even if it did.
      co_await sleep(20ms);
      EXPECT_EQ(log.lines_with("offering a direct path").size(), 0u) << "not before the session runs";
      s.running();
      // running() only signals the task and returns, so the offer is awaited here for up to about
      // a second.
      for (int i = 0; log.lines_with("offering a direct path").empty() && i < 500; ++i) co_await sleep(2ms);
      // Exactly one first round: a second line would mean the path was started twice for one
      // session.
      EXPECT_EQ(log.lines_with("round=1").size(), 1u);
      a.host.reset();
    };
    // The final argument makes attempt() create the DirectHost and fill in the observed address,
    // without which the task would not exist.
    co_await attempt(**fixture, handler, controller(HandshakePattern::Known), check, true);
    co_await (*fixture)->close();
  });
}

// Each case differs from an admitted controller in one respect, and the checks cover both ends:
// the exact error on the host, the problem the controller can show, and what the refusal cost the
// pairing store.
TEST(AcceptEndToEnd, RefusalsReachTheControllerAndLeaveNothingBehind) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    struct Case {
      std::string name;
      HostGate gate;
      ControllerParams params;
      std::string host_error;
      Problem::Kind problem;
      // Only a wrong code counts as a failure. A controller that isn't paired, has another version
      // or meets a locked gate leaves the counter at 0.
      std::uint32_t failures;  // of the pairing store afterwards
    };
    // This controller is paired and knows the host key, so the version is the one thing left to
    // refuse it for.
    auto version_2 = controller(HandshakePattern::Known);
    version_2.intro.version = 2;
    // The gate keeps the right code and the controller enters it, so the refusal comes from the
    // lock and not from a mismatch.
    HostGate locked = paired_gate(false);
    locked.pairing_locked = true;
    const std::vector<Case> cases = {
        {"not paired", paired_gate(false), controller(HandshakePattern::First),
         "refused the controller: PairingRequired", Problem::Kind::PairingRequired, 0},
        {"introduction of a newer version", paired_gate(true), version_2, "refused the controller: Incompatible",
         Problem::Kind::Failed, 0},
        {"pairing locked", locked, controller(HandshakePattern::Pairing),
         "a controller tried to pair, but pairing is off", Problem::Kind::PairingUnavailable, 0},
        {"wrong pairing code", paired_gate(false), controller(HandshakePattern::Pairing, "000000"),
         "a controller entered a wrong pairing code", Problem::Kind::PairingFailed, 1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto handler = make_handler(c.gate);
      co_await attempt(**fixture, handler, c.params, [&](Attempt& a) -> asio::awaitable<void> {
        CO_ASSERT(a.host && a.controller);
        CO_ASSERT(!*a.host && !*a.controller);
        EXPECT_EQ(a.host->error().chain_text(), c.host_error);
        // The controller's error is mapped to a Problem, as the kind is what it can act on. It may
        // say less than the host's text: Incompatible on the host arrives as Failed.
        EXPECT_EQ(Problem::from_error(a.controller->error()).kind, c.problem) << a.controller->error().chain_text();
        EXPECT_EQ(handler->pairing().state().failures, c.failures);
        // No attempt may stay counted as pending after its refusal, the one with the wrong code
        // included.
        EXPECT_EQ(handler->pairing().state().pending, 0u);
        // A refusal neither adds nor removes a pairing: the paired controller with the newer
        // version stays paired, the others stay unknown.
        EXPECT_EQ(handler->is_paired(*kController.public_key), !c.gate.paired.empty());
        EXPECT_EQ(co_await registered(*a.router, 0), 0u);
      });
    }
    co_await (*fixture)->close();
  });
}

// The io_context isn't run while the queue fills, so nothing takes entries out and the limit is
// met after exactly kQueueEntries sends.
TEST(FileSender, QueuesUntilTheQueueIsFullOrTheSenderDetached) {
  asio::io_context io;
  auto queue = std::make_shared<queue::SendQueue>(io.get_executor());
  FileSender files{queue::SendHandle(queue)};
  const proto::FileMsg ready{proto::FileMsg::Ready{7}};
  for (std::size_t i = 0; i < queue::kQueueEntries; ++i) ASSERT_TRUE(files.try_send(ready)) << i;
  EXPECT_FALSE(files.try_send(ready)) << "the Control queue is full";

  std::optional<Bytes> taken;
  // Takes a single entry off the Control queue. The lambda writes to `taken`, which is read only
  // after run() has returned for lack of further work.
  auto task = base::spawn(io.get_executor(),
                          [&]() -> base::Awaitable<void> { taken = co_await queue->pop(queue::kControlQueue); });
  io.run();
  ASSERT_TRUE(taken);
  // A queued entry is already framed for the lane: four bytes of little-endian length, then the
  // encoded HostMsg. With a length of 9 the message would be bytes 4 to 12.
  const auto length = base::load_le<std::uint32_t>(taken->data());
  auto decoded = proto::HostMsg::decode(ByteView(*taken).subspan(4, length));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<proto::HostMsg>(*decoded), (proto::HostMsg{proto::HostMsg::File{ready}}));

  EXPECT_TRUE(files.try_send(ready)) << "room again";
  files.detach();
  EXPECT_FALSE(files.try_send(ready));
}

}  // namespace
}  // namespace quillet::link::host
