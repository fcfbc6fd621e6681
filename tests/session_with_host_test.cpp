// A controller session with the host's own session task, both in this
// process and the relay beside them: how the host's ways of ending a session
// reach the console, and an idle session that both sides' liveness checks
// keep, on a manual clock.
#include <gtest/gtest.h>

#include "quillet/app/host/session/host_session.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/session_start.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/link/host/runner.hpp"
#include "quillet/link/host/scripted_server.hpp"
#include "quillet/link/host/status_json.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/codes.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet {
namespace {

namespace asio = boost::asio;
using namespace link::quic::test;
namespace controller = link::controller;
namespace lhost = link::host;
using proto::Problem;

std::pair<link::crypto::Key32, link::crypto::PublicKey> key_pair(std::uint8_t seed) {
  auto secret = link::crypto::testing::key_from_seed(seed);
  return {secret, *link::crypto::x25519_public_key(secret)};
}

template <class Identity>
Identity identity_of(std::uint8_t seed) {
  auto [secret, public_key] = key_pair(seed);
  Identity id;
  std::copy_n(secret.data(), 32, id.data());
  std::copy(public_key.begin(), public_key.end(), id.data() + 32);
  return id;
}

// A host registered with the relay that runs its session task for every
// Incoming, and the command the local user gives its sessions.
struct Host {
  link::relay::RelayConnection conn;
  std::shared_ptr<link::lanes::LaneRouter> router;
  std::uint32_t code = 0;
  std::shared_ptr<lhost::StatusCell> status;
  std::shared_ptr<lhost::HostHandler> handler;
  std::optional<base::WatchSender<std::optional<lhost::HostCommand>>> commands;
  std::optional<lhost::EndSignal> end_signal;
  base::Clock* clock = &base::system_clock();
  base::TaskHandle loop;

  asio::awaitable<void> serve() {
    auto ex = co_await asio::this_coro::executor;
    base::TaskGroup sessions(ex);
    for (;;) {
      auto msg = co_await tools::relay::testing::next_server_msg(conn);
      if (!msg) break;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
      if (!incoming) continue;
      lhost::SessionStart start{conn.connection, router, nullptr, code, *end_signal, handler, *incoming};
      sessions.spawn(host::host_session_task(std::move(start), status, *clock));
    }
    co_await sessions.close();
  }
};

asio::awaitable<base::Result<std::shared_ptr<Host>>> start_host(tools::relay::testing::SessionFixture& fixture,
                                                                base::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto h = std::make_shared<Host>();
  h->clock = &clock;
  auto registered = co_await tools::relay::testing::register_host(fixture.server());
  auto r = QUILLET_CO_TRY(std::move(registered));
  h->conn = std::move(r.conn);
  h->router = std::move(r.router);
  h->code = r.code;
  lhost::HostGate gate{"482913", {}, false};
  gate.paired.push_back({proto::key_to_hex(key_pair(1).second), "desk", 0});
  h->status = std::make_shared<lhost::StatusCell>(base::WatchCell<lhost::HostStatus>::create({}).whole());
  h->handler = lhost::HostHandler::create(identity_of<lhost::HostHandler::Identity>(100), gate,
                                          [](const lhost::HostGate&) {}, h->status);
  auto [tx, rx] = base::watch<std::optional<lhost::HostCommand>>(ex, std::nullopt);
  h->commands.emplace(std::move(tx));
  h->end_signal.emplace(std::move(rx));
  h->loop = base::spawn(ex, h->serve());
  co_return h;
}

struct Controller {
  std::unique_ptr<controller::ConsoleState> state;
  std::shared_ptr<link::console::testing::RecordingChannel> channel =
      std::make_shared<link::console::testing::RecordingChannel>();
  std::uint32_t sid = 0;
  std::string safety;  // the safety code the handshake gave

  std::shared_ptr<controller::ControllerShared> shared() const { return state->controller_handle->shared(); }
  std::optional<nlohmann::json> closed() const { return event("closed"); }
  // The host's Hello; statistics events come before it.
  std::optional<nlohmann::json> hello() const { return event("hello"); }
  std::optional<nlohmann::json> event(std::string_view type) const {
    for (const auto& e : channel->events()) {
      if (e["type"] == type) return e;
    }
    return std::nullopt;
  }
};

asio::awaitable<base::Result<std::unique_ptr<Controller>>> connect_controller(
    asio::any_io_executor ex, tools::relay::testing::SessionFixture& fixture, std::uint32_t code, base::Clock& clock) {
  auto c = std::make_unique<Controller>();
  auto config = std::make_shared<controller::ControllerConfig>(controller::ControllerConfig{fixture.server()});
  link::relay::ConnectContext ctx{clock};
  c->state = controller::start_console(ex,
                                       controller::ConsoleStart{.config = config,
                                                                .identity = identity_of<controller::Identity>(1),
                                                                .start_session = controller::start_session},
                                       ctx);
  auto shared = c->shared();
  if (!co_await until([&] { return shared->relay_link->published() != nullptr; })) {
    co_return base::fail("the controller did not reach the relay");
  }
  controller::ConnectParams params;
  params.code = proto::format_code(code);
  params.host_key = proto::key_to_hex(key_pair(100).second);
  params.console = c->channel;
  auto outcome = co_await controller::connect(shared, std::move(params));
  if (!outcome) co_return std::unexpected(outcome.error().to_error());
  c->sid = outcome->sid;
  c->safety = outcome->safety;
  if (!co_await until([&] { return c->hello().has_value(); })) co_return base::fail("no hello");
  co_return c;
}

TEST(SessionWithHost, EachWayTheHostEndsASessionReachesTheConsole) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    struct Case {
      const char* name;
      std::optional<lhost::HostCommand> command;  // else the host's relay connection drops
      std::string kind;
      bool retry;
    };
    const Case cases[] = {
        {"kick all", lhost::HostCommand::KickAll, "kicked", false},
        {"new code", lhost::HostCommand::NewCode, "codeChanged", false},
        {"the host's connection drops", std::nullopt, "", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto host = co_await start_host(**fixture, base::system_clock());
      CO_ASSERT_OK(host);
      auto ctl = co_await connect_controller(ex, **fixture, (*host)->code, base::system_clock());
      CO_ASSERT_OK(ctl);
      EXPECT_TRUE((*ctl)->hello());
      if (c.command) {
        (*host)->commands->send(*c.command);
      } else {
        (*host)->conn.connection.close(0, "");
      }
      CO_ASSERT(co_await until([&] { return (*ctl)->closed().has_value(); }));
      if (!c.kind.empty()) {
        EXPECT_EQ((*(*ctl)->closed())["reason"]["kind"], c.kind);
      }
      EXPECT_EQ((*(*ctl)->closed())["retry"], c.retry);
      auto shared = (*ctl)->shared();
      CO_ASSERT(co_await until([&] { return shared->session_count() == 0; }));
      shared.reset();
      (*ctl)->state.reset();
      (*host)->router->close();
      (*host)->conn.connection.close(0, "");
      co_await (*host)->loop.wait();
      co_await sleep(50ms);
    }
    co_await (*fixture)->close();
  },
      1, 60s);  // three sessions with the host's own task: seconds under the sanitizers on a busy machine
}

TEST(SessionWithHost, AnIdleSessionOutlivesBothLivenessChecks) {
  base::ManualClock clock;
  // Each virtual second is real work for the host's neighbours (clipboard,
  // displays, microphone): under the sanitizers on a loaded machine the 45
  // of them take tens of seconds.
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture, clock);
    CO_ASSERT_OK(host);
    auto ctl = co_await connect_controller(ex, **fixture, (*host)->code, clock);
    CO_ASSERT_OK(ctl);
    // Virtual time runs only once the host has the controller's
    // confirmation: its deadline for it is on this clock.
    CO_ASSERT(co_await until([&] { return !(*host)->status->borrow().controllers.empty(); }));
    // Pings each second, Pongs back: more than the host's 30 s and the
    // controller's 20 s without anything else. Each second's tick has run
    // (its statistics out, its Ping sent) before the next.
    const auto ticks = [&] {
      const auto events = (*ctl)->channel->events();
      return std::ranges::count_if(events, [](const nlohmann::json& e) { return e["type"] == "stats"; });
    };
    for (int i = 0; i < 45; ++i) {
      const auto before = ticks();
      clock.advance(1s);
      CO_ASSERT(co_await until([&] { return ticks() > before || (*ctl)->closed(); }));
      if ((*ctl)->closed()) break;
      co_await sleep(10ms);
    }
    EXPECT_FALSE((*ctl)->closed()) << (*ctl)->closed()->dump();
    EXPECT_TRUE((*ctl)->shared()->find_session((*ctl)->sid));
    (*ctl)->state.reset();
    (*host)->router->close();
    (*host)->conn.connection.close(0, "");
    co_await (*host)->loop.wait();
    co_await sleep(50ms);
    co_await (*fixture)->close();
  }, 1, 100s);
}

// The host status as its own writers keep it: the real runner and connection
// loop with the host's session task, a controller admitted and gone, then
// the relay lost.
TEST(SessionWithHost, TheHostStatusFollowsItsControllersAndItsRelay) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto cell = base::WatchCell<lhost::HostStatus>::create({});
    auto status = std::make_shared<lhost::StatusCell>(cell.whole());
    lhost::HostGate gate{"482913", {}, false};
    gate.paired.push_back({proto::key_to_hex(key_pair(1).second), "desk", 0});
    auto [commands, rx] = base::unbounded_channel<lhost::HostCommand>(ex);
    lhost::HostRunnerInputs inputs;
    inputs.link.connector = lhost::relay_connector((*fixture)->server());
    inputs.link.status = status;
    inputs.link.handler = lhost::HostHandler::create(identity_of<lhost::HostHandler::Identity>(100), gate,
                                                     [](const lhost::HostGate&) {}, status);
    inputs.link.saved_code = std::make_shared<lhost::SavedCode>();
    inputs.link.gate = std::make_shared<lhost::testing::RecordingGate>(status);
    inputs.link.sessions = host::host_sessions(status);
    inputs.link.commands = std::move(rx);
    inputs.blocking = ex;
    base::TaskHandle runner = lhost::spawn_host_runner(ex, std::move(inputs));

    CO_ASSERT(co_await until([&] { return status->read([](const lhost::HostStatus& s) { return s.code.has_value(); }); }));
    const std::uint32_t code = *status->borrow().code;
    auto first = co_await connect_controller(ex, **fixture, code, base::system_clock());
    CO_ASSERT_OK(first);
    CO_ASSERT(co_await until([&] { return !status->borrow().controllers.empty(); }));
    const lhost::HostStatus shown = status->borrow();
    CO_ASSERT(shown.controllers.size() == 1u);
    const lhost::Controller& c = shown.controllers[0];
    EXPECT_EQ(c.peer.ip, (proto::IpAddr{proto::IpAddr::V4{{127, 0, 0, 1}}}));
    EXPECT_EQ(c.safety, (*first)->safety);
    auto back = lhost::read_host_status(lhost::host_status_json(shown));
    CO_ASSERT_OK(back);
    EXPECT_EQ(*back, shown);

    // The controller goes: its session's end takes it off the list.
    (*first)->state.reset();
    CO_ASSERT(co_await until([&] { return status->borrow().controllers.empty(); }));
    EXPECT_EQ(status->borrow().code, code);

    // The relay goes with a controller on: code and list clear together.
    auto second = co_await connect_controller(ex, **fixture, code, base::system_clock());
    CO_ASSERT_OK(second);
    CO_ASSERT(co_await until([&] { return !status->borrow().controllers.empty(); }));
    base::CellWatcher<lhost::HostStatus> watcher = cell.subscribe(ex);
    bool torn = false;
    auto watching = base::spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto changed = co_await watcher.changed();
        if (!changed) co_return;
        const lhost::HostStatus now = watcher.read_and_mark([](const lhost::HostStatus& s) { return s; });
        torn = torn || (!now.code && !now.controllers.empty());
      }
    });
    (*second)->state.reset();
    co_await (*fixture)->close();
    CO_ASSERT(co_await until([&] {
      return status->borrow().server.kind == lhost::ServerState::Kind::disconnected;
    }));
    const lhost::HostStatus lost = status->borrow();
    EXPECT_FALSE(lost.code);
    EXPECT_TRUE(lost.controllers.empty());
    EXPECT_FALSE(torn) << "the code went before the controllers";
    runner = {};
    watching = {};
  },
      1, 60s);  // two sessions and a relay lost: seconds under the sanitizers on a busy machine
}

}  // namespace
}  // namespace quillet
