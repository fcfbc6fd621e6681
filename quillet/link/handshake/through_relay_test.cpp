// A controller and a host run the whole handshake through the relay in
// process: each pattern establishes, every refusal reaches the controller,
// and the session's first frames follow on the same Control lanes.
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/link/handshake/handshake_io.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/problem.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::handshake {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using proto::HandshakePattern;
using proto::Problem;
using testing::FakePolicy;

ControllerParams controller(HandshakePattern pattern, const FakePolicy& host) {
  ControllerParams p{testing::static_key(1), host.control_code};
  if (pattern == HandshakePattern::Pairing) p.pairing_code = *host.pairing_code;
  if (pattern == HandshakePattern::Known) p.saved_host_key = *host.host.public_key;
  p.intro.name = "desk";
  p.intro.settings = {.fps = 30, .bitrate_kbps = 4000};
  return p;
}

// Both sides of one handshake through the relay.
struct Outcome {
  std::optional<base::Result<HostAccepted>> host;
  std::optional<base::Result<ControllerEstablished>> controller;
};

// Makes the controller's init from what the host's policy holds, lets
// `change_host` change the host afterwards, runs both sides and hands them
// to `check` before the pair is closed.
asio::awaitable<void> handshake(tools::relay::testing::SessionFixture& fixture, std::shared_ptr<FakePolicy> policy,
                                HandshakePattern pattern, const std::function<void(FakePolicy&)>& change_host,
                                const std::function<asio::awaitable<void>(Outcome&)>& check) {
  auto ctl = ControllerHandshake::create(controller(pattern, *policy));
  CO_ASSERT_OK(ctl);
  if (change_host) change_host(*policy);
  auto pair = co_await fixture.pair(ctl->init());
  CO_ASSERT_OK(pair);
  Outcome out;
  auto ex = co_await asio::this_coro::executor;
  // Named inputs: g++ 12 destroys a braced temporary inside co_await twice.
  auto host_task = base::spawn(ex, [&out, &pair, policy]() -> base::Awaitable<void> {
    HostAcceptInput input{pair->host.connection, pair->host_router, pair->incoming.session_id, pair->incoming.init,
                          policy};
    out.host = co_await accept_handshake(std::move(input));
  });
  ControllerEstablishInput input{pair->controller->connection.connection, pair->controller->router,
                                 pair->grant.session_id};
  out.controller = co_await establish_handshake(std::move(*ctl), std::move(input));
  for (int i = 0; !out.host && i < 5000; ++i) co_await sleep(1ms);
  co_await check(out);
  out = {};
  co_await pair->close();
}

// Everything the Control merger hands out until `n` frames came.
asio::awaitable<std::vector<Bytes>> take(merge::Merger& m, std::size_t n) {
  std::vector<Bytes> out;
  while (out.size() < n) {
    auto next = co_await m.next_frame();
    EXPECT_TRUE(next) << next.error().chain_text();
    if (!next) break;
    auto* f = std::get_if<merge::MergeOutput::Frame>(&next->value);
    if (!f) break;
    out.emplace_back(f->plaintext.begin(), f->plaintext.end());
  }
  co_return out;
}

TEST(HandshakeThroughRelay, EachPatternEstablishesAndTheSessionFollowsInOrder) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    for (auto pattern : {HandshakePattern::Known, HandshakePattern::First, HandshakePattern::Pairing}) {
      SCOPED_TRACE(proto::open_enum_text(pattern));
      auto policy = std::make_shared<FakePolicy>();
      if (pattern != HandshakePattern::Pairing) policy->admitted.push_back(*testing::static_key(1).public_key);
      co_await handshake(**fixture, policy, pattern, {}, [&](Outcome& o) -> asio::awaitable<void> {
        CO_ASSERT(o.host && o.controller);
        CO_ASSERT_OK(*o.host);
        CO_ASSERT_OK(*o.controller);
        HostAccepted& h = **o.host;
        ControllerEstablished& c = **o.controller;
        EXPECT_EQ(h.result.safety_code, c.result.safety_code);
        EXPECT_EQ(h.result.controller_key, *testing::static_key(1).public_key);
        EXPECT_EQ(c.result.host_key, *policy->host.public_key);
        EXPECT_EQ(h.result.admission, pattern == HandshakePattern::Pairing ? Admission::Paired : Admission::Known);
        EXPECT_EQ(h.peer_control.has_value(), pattern != HandshakePattern::Known)
            << "with Known the controller's lane stays in the session's channel";

        // The host's Hello and the controller's first command, at counter 1.
        Bytes hello;
        proto::encode_frame(hello, proto::HostMsg{proto::HostMsg::Hello{}});
        CO_ASSERT(crypto::seal_frame(h.result.keys.control.seal, hello));
        CO_ASSERT(co_await h.control.write(hello));
        Bytes command;
        proto::encode_frame(command, proto::ControllerMsg{proto::ControllerMsg::Audio{true}});
        CO_ASSERT(crypto::seal_frame(c.result.keys.control.seal, command));
        CO_ASSERT(co_await c.control.write(command));

        // The controller's merger starts after the verdict; the host's at the
        // confirmation, the first frame its lane carries after the handshake.
        auto at_ctl = merge::Merger::create(ex, lanes::LaneClass::Control, 0, std::move(c.lanes.lane(lanes::LaneKind::control())),
                                            std::move(c.result.keys.control.open), merge::MergeShared::create(ex));
        CO_ASSERT(at_ctl.add_stream(std::move(c.peer_control)));
        EXPECT_EQ(at_ctl.next_counter(), 1u);
        auto at_host = merge::Merger::create(ex, lanes::LaneClass::Control, 0, std::move(h.lanes.lane(lanes::LaneKind::control())),
                                             std::move(h.result.keys.control.open), merge::MergeShared::create(ex));
        if (h.peer_control) CO_ASSERT(at_host.add_stream(std::move(*h.peer_control)));
        auto to_ctl = co_await take(at_ctl, 1);
        auto to_host = co_await take(at_host, 2);
        CO_ASSERT(to_ctl.size() == 1 && to_host.size() == 2);
        auto got_hello = proto::HostMsg::decode(to_ctl[0]);
        CO_ASSERT(got_hello);
        EXPECT_TRUE(std::holds_alternative<proto::HostMsg::Hello>(std::get<proto::HostMsg>(*got_hello).value));
        EXPECT_TRUE(proto::read_confirmation(to_host[0]));
        auto got_command = proto::ControllerMsg::decode(to_host[1]);
        CO_ASSERT(got_command);
        EXPECT_EQ(std::get<proto::ControllerMsg>(*got_command), (proto::ControllerMsg{proto::ControllerMsg::Audio{true}}));
      });
    }
    co_await (*fixture)->close();
  });
}

TEST(HandshakeThroughRelay, EveryRefusalReachesTheControllerBeforeTheHostFails) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    struct Case {
      std::string name;
      HandshakePattern pattern;
      std::function<void(FakePolicy&)> change_host;  // after the controller's init was made
      std::string host_error;
      Problem problem;
    };
    const std::vector<Case> cases = {
        {"pairing off", HandshakePattern::Pairing, [](FakePolicy& p) { p.pairing_code.reset(); },
         "a controller tried to pair, but pairing is off", Problem::of(Problem::Kind::PairingUnavailable)},
        {"wrong pairing code", HandshakePattern::Pairing, [](FakePolicy& p) { p.pairing_code = "000000"; },
         "a controller entered a wrong pairing code", Problem::of(Problem::Kind::PairingFailed)},
        {"host key changed", HandshakePattern::Known, [](FakePolicy& p) { p.host = testing::static_key(9); },
         "the controller's first handshake message failed authentication (UnknownKey)",
         Problem::of(Problem::Kind::HostKeyChanged)},
        {"not paired", HandshakePattern::First, {}, "refused the controller: PairingRequired",
         Problem::of(Problem::Kind::PairingRequired)},
        {"pairing revoked", HandshakePattern::Pairing, [](FakePolicy& p) { p.revoke_during_handshake = true; },
         "pairing was revoked during the handshake", Problem::of(Problem::Kind::PairingUnavailable)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto policy = std::make_shared<FakePolicy>();
      co_await handshake(**fixture, policy, c.pattern, c.change_host, [&](Outcome& o) -> asio::awaitable<void> {
        CO_ASSERT(o.host && o.controller);
        CO_ASSERT(!*o.host && !*o.controller);
        EXPECT_EQ(o.host->error().chain_text(), c.host_error);
        EXPECT_EQ(Problem::from_error(o.controller->error()), c.problem) << o.controller->error().chain_text();
        co_return;
      });
    }
    co_await (*fixture)->close();
  });
}

// Returns once the only wait on `clock` has been, for a tenth of a second,
// the one that ends at `deadline` (the QUIC side runs on real time, and a
// wait that ends at once may register a deadline for a moment).
asio::awaitable<void> until_waiting(base::ManualClock& clock, base::TimePoint deadline) {
  for (int i = 0, stable = 0; i < 1000 && stable < 10; ++i) {
    stable = clock.sleepers() == 1 && clock.next_deadline() == deadline ? stable + 1 : 0;
    co_await sleep(10ms);
  }
}

// Advances `clock` by `d` and lets the real runtime catch up.
asio::awaitable<void> move_clock(base::ManualClock& clock, base::Duration d) {
  clock.advance(d);
  co_await sleep(50ms);
}

TEST(HandshakeThroughRelay, EachSideWaitsTenSecondsForThePeer) {
  // The clocks outlive the runtime, as the tasks sleeping on them must.
  base::ManualClock clocks[3];
  run([&clocks](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto policy = std::make_shared<FakePolicy>();

    // The host answers a First init, then waits for a Control lane that
    // never comes.
    {
      base::ManualClock& clock = clocks[0];
      const auto start = clock.now();
      auto ctl = ControllerHandshake::create(controller(HandshakePattern::First, *policy));
      CO_ASSERT_OK(ctl);
      auto pair = co_await (*fixture)->pair(ctl->init());
      CO_ASSERT_OK(pair);
      std::optional<base::Result<HostAccepted>> host;
      auto task = base::spawn(ex, [&]() -> base::Awaitable<void> {
        HostAcceptInput input{pair->host.connection, pair->host_router, pair->incoming.session_id,
                              pair->incoming.init, policy, &clock};
        host = co_await accept_handshake(std::move(input));
      });
      auto at_ctl = lanes::SessionLanes::create(pair->controller->router, pair->grant.session_id);
      auto lane = co_await lanes::await_peer_lane(at_ctl.lane(lanes::LaneKind::control()),
                                                  std::chrono::steady_clock::now() + 5s);
      CO_ASSERT_OK(lane);
      Bytes answer;
      auto read = co_await read_handshake_frame(lane->stream, answer, base::system_clock());
      CO_ASSERT_OK(read);
      co_await until_waiting(clock, start + kHandshakeStepLimit);
      co_await move_clock(clock, kHandshakeStepLimit - 1ms);
      EXPECT_FALSE(host) << "still waiting";
      co_await move_clock(clock, 1ms);
      CO_ASSERT(host && !*host);
      EXPECT_EQ(host->error().chain_text(), "the peer didn't open its lane");
      co_await pair->close();
    }

    // The controller waits for the host's lane, then for its answer.
    for (bool host_opens : {false, true}) {
      SCOPED_TRACE(host_opens ? "answer late" : "lane late");
      base::ManualClock& clock = clocks[host_opens ? 2 : 1];
      const auto start = clock.now();
      auto ctl = ControllerHandshake::create(controller(HandshakePattern::First, *policy));
      CO_ASSERT_OK(ctl);
      auto pair = co_await (*fixture)->pair(ctl->init());
      CO_ASSERT_OK(pair);
      // A silent host lane, there before the controller looks for it.
      std::optional<quic::SendStream> silent;
      if (host_opens) {
        auto opened = co_await lanes::open_lane(pair->host.connection, pair->incoming.session_id,
                                                lanes::LaneKind::control());
        CO_ASSERT_OK(opened);
        silent.emplace(std::move(*opened));
        for (int i = 0; i < 500 && pair->controller->router->parked() == 0; ++i) co_await sleep(10ms);
        CO_ASSERT(pair->controller->router->parked() == 1);
      }
      std::optional<base::Result<ControllerEstablished>> got;
      auto task = base::spawn(ex, [&]() -> base::Awaitable<void> {
        ControllerEstablishInput input{pair->controller->connection.connection, pair->controller->router,
                                       pair->grant.session_id, &clock};
        got = co_await establish_handshake(std::move(*ctl), std::move(input));
      });
      co_await until_waiting(clock, start + kHandshakeStepLimit);
      co_await move_clock(clock, kHandshakeStepLimit - 1ms);
      EXPECT_FALSE(got) << "still waiting";
      co_await move_clock(clock, 1ms);
      CO_ASSERT(got && !*got);
      EXPECT_EQ(got->error().chain_text(),
                host_opens ? "the end-to-end handshake timed out" : "the peer didn't open its lane");
      co_await pair->close();
    }
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::link::handshake
