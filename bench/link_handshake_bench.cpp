// The end-to-end handshake: both cores in one process for each pattern, and
// through the relay in process on loopback from the controller's connect
// request to the written confirmation.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "quillet/base/task.hpp"
#include "quillet/link/handshake/controller_establish.hpp"
#include "quillet/link/handshake/controller_handshake.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/host_handshake.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using link::handshake::ControllerHandshake;
using link::handshake::ControllerParams;
using link::handshake::ControllerStep;
using link::handshake::HostHandshake;
using link::handshake::HostStep;
using link::handshake::testing::FakePolicy;
using proto::HandshakePattern;

ControllerParams params_for(HandshakePattern pattern, const FakePolicy& host) {
  ControllerParams p{link::handshake::testing::static_key(1), host.control_code};
  if (pattern == HandshakePattern::Pairing) p.pairing_code = *host.pairing_code;
  if (pattern == HandshakePattern::Known) p.saved_host_key = *host.host.public_key;
  p.intro.name = "desk";
  p.intro.os = "Linux";
  p.intro.settings = {.fps = 60, .bitrate_kbps = 8000};
  return p;
}

std::shared_ptr<FakePolicy> policy_for(HandshakePattern pattern) {
  auto policy = std::make_shared<FakePolicy>();
  if (pattern != HandshakePattern::Pairing) policy->admitted.push_back(*link::handshake::testing::static_key(1).public_key);
  return policy;
}

ByteView body_of(const Bytes& frame) { return ByteView(frame).subspan(4); }

// Everything both sides compute, from the controller's preparation to the
// host opening the confirmation; static keys as the programs keep them
// (with their public halves).
void BM_HandshakeCores(benchmark::State& state) {
  const auto pattern = static_cast<HandshakePattern>(state.range(0));
  auto policy = policy_for(pattern);
  for (auto _ : state) {
    auto ctl = ControllerHandshake::create(params_for(pattern, *policy));
    HostHandshake host(policy);
    HostStep step = host.on_init(ctl->init());
    ControllerStep cstep = ctl->on_answer(body_of(*step.answer));
    if (cstep.next == ControllerStep::Next::AwaitAnswer) {
      step = host.on_finish(body_of(*cstep.frame));
      cstep = ctl->on_answer(body_of(*step.answer));
    }
    auto result = host.take_result();
    Bytes confirmation(cstep.frame->begin() + 4, cstep.frame->end());
    if (cstep.next != ControllerStep::Next::Confirmed || !result ||
        !link::crypto::open_frame(result->keys.control.open, confirmation)) {
      state.SkipWithError("the handshake failed");
      break;
    }
    benchmark::DoNotOptimize(confirmation);
  }
}
BENCHMARK(BM_HandshakeCores)->ArgName("pattern")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

template <class F>
void run_until_done(asio::io_context& io, F f) {
  bool done = false;
  io.restart();
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  while (!done) io.run_one();
}

// The next session the relay announces to the host.
base::Awaitable<base::Result<proto::ServerMsg::Incoming>> next_incoming(link::relay::RelayConnection& host) {
  Bytes body;
  auto got = co_await link::relay::read_frame(host.control_recv, body, proto::kServerFrameLimit);
  if (!got || !*got) co_return base::fail("the host's control stream ended");
  auto msg = proto::decode_server_msg(body);
  if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) co_return base::fail("an unreadable server message");
  if (auto* in = std::get_if<proto::ServerMsg::Incoming>(&std::get<proto::ServerMsg>(*msg).value))
    co_return std::move(*in);
  co_return base::fail("an unexpected server message");
}

// The host's side of the next session the relay announces.
base::Awaitable<void> accept_next(tools::relay::testing::SessionPair& pair, std::shared_ptr<FakePolicy> policy,
                                  std::optional<base::Result<link::handshake::HostAccepted>>& out) {
  auto incoming = co_await next_incoming(pair.host);
  if (!incoming) {
    out = std::unexpected(std::move(incoming).error());
    co_return;
  }
  link::handshake::HostAcceptInput input{pair.host.connection, pair.host_router, incoming->session_id,
                                         std::move(incoming->init), std::move(policy)};
  out = co_await link::handshake::accept_handshake(std::move(input));
}

// One session from the controller's connect request to the confirmation
// written, the host's acceptance run beside it; the relay on a thread of its
// own, as it would be in a process of its own. Host and controller stay
// connected across iterations; a host takes a few sessions, then the pair
// is made anew (untimed).
void BM_HandshakeThroughRelay(benchmark::State& state) {
  const auto pattern = static_cast<HandshakePattern>(state.range(0));
  auto policy = policy_for(pattern);
  asio::io_context relay_io;
  auto relay_work = asio::make_work_guard(relay_io);
  std::thread relay_thread([&] { relay_io.run(); });
  auto fixture = *tools::relay::testing::SessionFixture::start(relay_io.get_executor());
  asio::io_context io;
  std::optional<tools::relay::testing::SessionPair> pair;
  int sessions = 0;
  for (auto _ : state) {
    if (!pair || sessions == 8) {
      run_until_done(io, [&]() -> asio::awaitable<void> {
        if (pair) co_await pair->close();
        Bytes unused_init{1};  // the pair's own session is not used
        auto made = co_await fixture->pair(unused_init);
        pair.emplace(std::move(*made));
      });
      sessions = 0;
    }
    ++sessions;
    bool ok = false;
    std::chrono::steady_clock::duration took{};
    run_until_done(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ctl = ControllerHandshake::create(params_for(pattern, *policy));
      const auto start = std::chrono::steady_clock::now();
      std::optional<base::Result<link::handshake::HostAccepted>> host;
      auto host_task = base::spawn(ex, accept_next(*pair, policy, host));
      auto grant = co_await pair->controller_link->connect(pair->code, std::nullopt, ctl->init());
      if (!grant) co_return;
      link::handshake::ControllerEstablishInput input{pair->controller->connection.connection,
                                                      pair->controller->router, grant->grant.session_id};
      auto established = co_await link::handshake::establish_handshake(std::move(*ctl), std::move(input));
      took = std::chrono::steady_clock::now() - start;
      while (!host) {
        asio::steady_timer t(ex, std::chrono::microseconds(100));
        co_await t.async_wait(asio::use_awaitable);
      }
      ok = established && *host;
    });
    if (!ok) {
      state.SkipWithError("the handshake failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  run_until_done(io, [&]() -> asio::awaitable<void> {
    if (pair) co_await pair->close();
  });
  asio::co_spawn(relay_io, fixture->close(), asio::use_future).get();
  relay_work.reset();
  relay_thread.join();
}
BENCHMARK(BM_HandshakeThroughRelay)
    ->ArgName("pattern")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillet
