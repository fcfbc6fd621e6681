// Connects through the relay in process, the host's side of the handshake
// answering with a fake policy: every outcome field, the relay's refusals,
// and connects dropped while they wait leaving nothing behind.
#include <regex>

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/console/testing/recording_console.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/controller/connect.hpp"
#include "quillet/link/controller/dispatch.hpp"
#include "quillet/link/handshake/host_accept.hpp"
#include "quillet/link/handshake/testing/fake_policy.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/frame.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using base::Result;
using handshake::testing::FakePolicy;
using proto::Problem;
using Kind = Problem::Kind;
using Outcome = std::expected<ConnectOutcome, Problem>;

// How the host meets an Incoming.
enum class HostMode : std::uint8_t { Answer, Silent, LaneOnly };

// A host registered with the relay, serving its Incoming messages.
struct TestHost {
  relay::RelayConnection conn;
  std::shared_ptr<lanes::LaneRouter> router;
  proto::ServerMsg::Registered registered;
  std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
  // Answer runs the host's accept, Silent ignores the Incoming, and LaneOnly opens the control
  // lane but never answers on it. The last two hold a connect at two different waits.
  HostMode mode = HostMode::Answer;
  std::vector<base::Result<handshake::HostAccepted>> accepted;
  // Holds the lanes of LaneOnly, so that they stay open while nothing more is said on them.
  std::vector<quic::SendStream> silent_lanes;
  base::TaskHandle loop;

  // self keeps the host alive while the loop and its accept tasks run, since they use its members.
  // The host in turn keeps the loop's handle, so tests end the loop through close() and do not
  // rely on the last pointer going away.
  asio::awaitable<void> serve(std::shared_ptr<TestHost> self) {
    auto ex = co_await asio::this_coro::executor;
    base::TaskGroup sessions(ex);
    for (;;) {
      auto msg = co_await tools::relay::testing::next_server_msg(conn);
      // No further message means that the connection has ended, which is how close() stops this
      // loop.
      if (!msg) break;
      auto* incoming = std::get_if<proto::ServerMsg::Incoming>(&msg->value);
      if (!incoming) continue;
      if (mode == HostMode::LaneOnly) {
        auto lane = co_await lanes::open_lane(conn.connection, incoming->session_id, lanes::LaneKind::control());
        if (lane) silent_lanes.push_back(std::move(*lane));
      }
      if (mode != HostMode::Answer) continue;
      handshake::HostAcceptInput input{conn.connection, router, incoming->session_id, incoming->init, policy};
      // Each accept runs in its own task, so the loop can go on reading messages while a handshake
      // is under way.
      sessions.spawn([self, input = std::move(input)]() mutable -> base::Awaitable<void> {
        self->accepted.push_back(co_await handshake::accept_handshake(std::move(input)));
      });
    }
    // The accepts are closed before the loop returns, so waiting for the loop is enough before
    // their results are cleared.
    co_await sessions.close();
  }

  // The router and the connection are closed first, because that makes the loop return; waiting
  // first would hang. The results are cleared last, when no accept can add to them.
  asio::awaitable<void> close() {
    if (router) router->close();
    if (conn.connection) conn.connection.close(0, "");
    co_await loop.wait();
    accepted.clear();
  }
};

// Registers a host and starts its loop. Passing the credentials of an earlier registration lets a
// host come back under its old code. The registration's answer is read here, before the loop
// starts, so the two never compete for messages.
asio::awaitable<Result<std::shared_ptr<TestHost>>> start_host(tools::relay::testing::SessionFixture& fixture,
                                                              HostMode mode = HostMode::Answer,
                                                              std::optional<proto::Credentials> credentials = {},
                                                              bool persistent = false) {
  auto ex = co_await asio::this_coro::executor;
  auto host = std::make_shared<TestHost>();
  host->mode = mode;
  proto::ServerRequest reg{proto::ServerRequest::Register{std::move(credentials), persistent, false}};
  auto connected = co_await relay::connect_relay(fixture.server(), proto::PeerRole::Host, reg);
  host->conn = QUILLET_CO_TRY(std::move(connected));
  host->router = lanes::LaneRouter::create(ex, host->conn.connection);
  auto msg = co_await tools::relay::testing::next_server_msg(host->conn);
  if (!msg) co_return std::unexpected(std::move(msg).error().context("registration"));
  auto* registered = std::get_if<proto::ServerMsg::Registered>(&msg->value);
  // The first message has to be the registration; anything else fails the start instead of being
  // skipped.
  if (!registered) co_return base::fail("not registered");
  host->registered = std::move(*registered);
  // Set before the loop starts, so the policy knows the code when the first Incoming is served.
  host->policy->control_code = host->registered.code;
  host->loop = base::spawn(ex, host->serve(host));
  co_return host;
}

// Sessions the test's session start keeps, as the session's tasks would.
struct Started {
  std::vector<handshake::ControllerEstablished> sessions;
  // One sender for each session. The session's task waits on the other end, so clearing this
  // vector ends those tasks.
  std::vector<base::Sender<int>> holds;
};

// Stands in for the real session start. It takes the established handshake, registers an entry
// whose task merely waits, and returns the new id, so find_session and session_count behave as
// they would with a live session.
SessionStart recording_start(std::shared_ptr<Started> started) {
  return [started](const std::shared_ptr<ControllerShared>& shared, StartingSession& s) -> Result<std::uint32_t> {
    started->sessions.push_back(std::move(s.established));
    auto [tx, rx] = base::channel<int>(shared->runtime, 1);
    // Without this the sender would go at the end of the call and the task's recv would return at
    // once, ending the session.
    started->holds.push_back(std::move(tx));
    SessionEntry entry;
    entry.task = base::spawn_detached(shared->runtime, [rx = std::move(rx)]() mutable -> base::Awaitable<void> {
      (void)co_await rx.recv();
    });
    const auto sid = shared->next_session_id();
    shared->insert_session(sid, std::move(entry));
    return sid;
  };
}

// Lays the identity out as the secret in bytes 0 to 31 and the public key in bytes 32 to 63. The
// connect reads the first half as its secret.
Identity identity_of(const handshake::StaticKey& key) {
  Identity id;
  std::copy(key.secret.data(), key.secret.data() + 32, id.data());
  std::copy(key.public_key->begin(), key.public_key->end(), id.data() + 32);
  return id;
}

// One console connection with its controller connected to the relay.
struct Console {
  std::shared_ptr<console::testing::RecordingObserver> observer =
      std::make_shared<console::testing::RecordingObserver>();
  std::shared_ptr<Started> started = std::make_shared<Started>();
  std::unique_ptr<ConsoleState> state;

  std::shared_ptr<ControllerShared> shared() const { return state->controller_handle->shared(); }
};

// Starts a console with static key 1 and a recording session start. The link comes up in the
// background, so this waits until it is published; a connect made earlier would end in
// NotConnected.
asio::awaitable<Result<Console>> open_console(asio::any_io_executor ex,
                                              tools::relay::testing::SessionFixture& fixture) {
  Console c;
  auto config = std::make_shared<ControllerConfig>(ControllerConfig{fixture.server()});
  c.state = start_console(ex, ConsoleStart{.config = config,
                                           .observer = c.observer,
                                           .identity = identity_of(handshake::testing::static_key(1)),
                                           .start_session = recording_start(c.started)});
  auto shared = c.shared();
  if (!co_await until([&] { return shared->relay_link->published() != nullptr; })) {
    co_return base::fail("the controller did not connect");
  }
  co_return c;
}

asio::awaitable<void> close_console(Console& c) {
  // Taken before the state goes, because shared() reads through it. Its use count then tells when
  // the other owners are gone: at 1, only this copy is left.
  auto link = c.shared()->relay_link;
  // The held sessions are let go first, so their waiting tasks can end before the console is torn
  // down.
  c.started->holds.clear();
  c.started->sessions.clear();
  c.state.reset();
  // The driver goes with the handle; its cycle ends with the connection.
  co_await until([&] { return link.use_count() == 1; });
}

TEST(ConnectThroughRelay, EachPatternEndsAtTheSessionStartWithEveryOutcomeField) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture);
    CO_ASSERT_OK(host);
    auto& policy = *(*host)->policy;
    // The key is the one open_console uses, so the host admits this console without a pairing
    // code. The cases without one would be refused otherwise.
    policy.admitted.push_back(*handshake::testing::static_key(1).public_key);
    auto console = co_await open_console(ex, **fixture);
    CO_ASSERT_OK(console);
    const std::string code = proto::format_code((*host)->registered.code);

    struct Case {
      const char* name;
      std::optional<std::string> pairing;
      std::optional<std::string> host_key;
    };
    const std::string host_key = proto::key_to_hex(*policy.host.public_key);
    const Case cases[] = {
        {"first contact", std::nullopt, std::nullopt},
        {"pairing", policy.pairing_code, std::nullopt},
        {"known", std::nullopt, host_key},
    };
    // Counts along with the session ids, which start at 1 and rise by one for each case. It serves
    // as the expected number of accepted handshakes too.
    std::uint32_t sid = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ConnectParams p;
      p.code = code;
      p.pairing = c.pairing;
      p.host_key = c.host_key;
      p.settings = {.fps = 30, .bitrate_kbps = 4000};
      auto outcome = co_await connect(console->shared(), std::move(p));
      CO_ASSERT(outcome);
      EXPECT_EQ(outcome->sid, ++sid);
      EXPECT_EQ(outcome->code, code);
      EXPECT_EQ(outcome->host_name, "desk");
      EXPECT_EQ(outcome->host_os, "TestOS");
      EXPECT_EQ(outcome->host_key, host_key);
      // The host may finish its side after the controller does, so its result is awaited before
      // back() is read.
      CO_ASSERT(co_await until([&] { return (*host)->accepted.size() == sid; }));
      auto& accepted = (*host)->accepted.back();
      CO_ASSERT_OK(accepted);
      EXPECT_EQ(outcome->safety, accepted->result.safety_code) << "one safety code on both sides";
      // Three digits, a hyphen and three digits, as in "123-456".
      EXPECT_EQ(outcome->safety.size(), 7u);
      EXPECT_FALSE(outcome->resume == proto::RelaySecret{}) << "the grant's resume token";
      EXPECT_TRUE(console->shared()->find_session(sid));
    }
    EXPECT_EQ(console->shared()->relay_link->pending().waiting(), 0u);

    co_await close_console(*console);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
}

TEST(ConnectThroughRelay, TheRelaysRefusalsAndAHostThatComesBack) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    // Persistent, so that its code outlives the connection and a later connect finds it offline
    // and not unknown.
    auto host = co_await start_host(**fixture, HostMode::Answer, std::nullopt, true);
    CO_ASSERT_OK(host);
    auto console = co_await open_console(ex, **fixture);
    CO_ASSERT_OK(console);
    const auto code = (*host)->registered.code;

    ConnectParams unknown;
    // Any valid code other than the host's. 999999 wraps to 100000, because 1000000 has seven
    // digits and would be refused as InvalidCode before the relay was asked.
    unknown.code = proto::format_code(code == 999999 ? 100000 : code + 1);
    auto not_found = co_await connect(console->shared(), std::move(unknown));
    CO_ASSERT(!not_found);
    EXPECT_EQ(not_found.error(), Problem::of(Kind::CodeNotFound));

    // The persistent host leaves; its code stays, offline.
    const proto::Credentials credentials{code, (*host)->registered.secret};
    co_await (*host)->close();
    // Gives the relay time to see that the host has left; asked too early, it might still count
    // the host as online.
    co_await sleep(200ms);
    ConnectParams offline;
    offline.code = proto::format_code(code);
    auto gone = co_await connect(console->shared(), std::move(offline));
    CO_ASSERT(!gone);
    EXPECT_EQ(gone.error(), Problem::of(Kind::HostOffline));
    EXPECT_TRUE(console->observer->online().empty());

    // The saved credentials bring the host back under the same code, which is then reported to the
    // observer once.
    auto back = co_await start_host(**fixture, HostMode::Answer, credentials, true);
    CO_ASSERT_OK(back);
    EXPECT_EQ((*back)->registered.code, code);
    CO_ASSERT(co_await until([&] { return !console->observer->online().empty(); }));
    EXPECT_EQ(console->observer->online(), std::vector<std::uint32_t>{code});

    co_await close_console(*console);
    co_await (*back)->close();
    co_await (*fixture)->close();
  });
}

TEST(ConnectThroughRelay, ADroppedConnectLeavesNoWaitingEntryAndNoLaneRegistration) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    struct Case {
      const char* name;
      HostMode mode;
      bool by_console;  // the console's task set goes, not the connect alone
    };
    const Case cases[] = {
        {"waiting for the host's lane", HostMode::Silent, false},
        {"waiting for the host's answer", HostMode::LaneOnly, false},
        {"the console closes", HostMode::Silent, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto host = co_await start_host(**fixture, c.mode);
      CO_ASSERT_OK(host);
      auto console = co_await open_console(ex, **fixture);
      CO_ASSERT_OK(console);
      auto shared = console->shared();
      auto link = shared->relay_link->published();
      std::optional<Outcome> out;
      ConnectParams p;
      p.code = proto::format_code((*host)->registered.code);
      // Held through a pointer because the lambda is not mutable: its captures are const, but the
      // object behind the pointer can still be moved from.
      auto params = std::make_shared<ConnectParams>(std::move(p));
      auto task = console->state->tasks.spawn([shared, params, &out]() -> base::Awaitable<void> {
        out = co_await connect(shared, std::move(*params));
      });
      // One registration means that the grant has come and the handshake is using the session's
      // lanes. Dropping the task earlier would test the wait for the grant instead.
      CO_ASSERT(co_await until([&] { return link->router->registered() == 1; }));
      if (c.mode == HostMode::LaneOnly) {
        // The controller opened its own lane after the host's came.
        CO_ASSERT(co_await until([&] { return (*host)->router->parked() == 1; }));
      }
      EXPECT_EQ(shared->relay_link->pending().waiting(), 0u) << "the grant took the entry";
      if (c.by_console) {
        // This record owns the relay link that close_console counts, so keeping it would hold the
        // count above 1.
        shared.reset();
        co_await close_console(*console);
      } else {
        // Drops only the connect; the console and its link stay up and are closed further down.
        task.abort();
      }
      // The task writes to out by reference, so it must have finished before out is read and
      // before it leaves scope.
      CO_ASSERT(co_await until([&] { return task.finished(); }));
      // A cancelled stream read may still return its error: no outcome, in
      // any case.
      EXPECT_TRUE(!out || !*out);
      // The test's own hold on the link keeps the router readable even after the console has
      // closed.
      EXPECT_EQ(link->router->registered(), 0u);
      if (shared) {
        EXPECT_EQ(shared->relay_link->pending().waiting(), 0u);
      }
      link.reset();
      shared.reset();
      // In the console case the state is already gone, and closing it again would read through a
      // null pointer.
      if (console->state) co_await close_console(*console);
      co_await (*host)->close();
    }
    co_await (*fixture)->close();
  });
}

// The console's own texts, through the dispatcher and the connect task.
struct PageSide {
  explicit PageSide(asio::any_io_executor ex) : parts(console::make_console_sink(ex)) {}
  console::ConsoleSinkParts parts;
  std::vector<std::string> texts;
  std::vector<Bytes> media;
  // Takes what was queued for the page.
  void take() {
    while (auto f = parts.queue.try_recv()) {
      if (f->frame.kind == console::OutgoingFrame::Kind::Text) texts.push_back(f->frame.text);
      if (f->frame.kind == console::OutgoingFrame::Kind::Binary) media.push_back(f->frame.binary);
    }
  }
  std::vector<std::string> replies() {
    take();
    std::vector<std::string> out;
    for (const auto& t : texts) {
      // Matches the serialised text, so it relies on the type coming first in a reply.
      if (t.starts_with(R"({"type":"reply")")) out.push_back(t);
    }
    return out;
  }
};

TEST(ConnectThroughRelay, TheConnectCallIsAnsweredOnceByItsTask) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto host = co_await start_host(**fixture);
    CO_ASSERT_OK(host);
    auto console = co_await open_console(ex, **fixture);
    CO_ASSERT_OK(console);
    PageSide page(ex);
    // Gives the dispatcher a copy of the page's sink, so replies land in the queue that the page
    // reads.
    console->state->sink = std::make_shared<console::ConsoleSink>(page.parts.sink);
    const std::string code = proto::format_code((*host)->registered.code);
    // The extra members have to begin with a comma, as they are placed straight after the channel
    // number: ,"id":4 gives {"cmd":"connect","code":"123 456","ch":3,"id":4}.
    const auto connect_text = [&](std::string extra) {
      return R"({"cmd":"connect","code":")" + code + R"(","ch":3)" + extra + "}";
    };

    // Not yet admitted: a wrong pairing code is refused in one reply.
    dispatch_console_text(*console->state, connect_text(R"(,"id":4,"pairing":"000000")"));
    CO_ASSERT(co_await until([&] { return !page.replies().empty(); }));
    EXPECT_EQ(page.replies(), std::vector<std::string>{R"({"type":"reply","id":4,"err":{"kind":"pairingFailed"}})"});

    dispatch_console_text(*console->state, connect_text(R"(,"id":5,"pairing":")" + *(*host)->policy->pairing_code + R"(")"));
    // Two, because the refusal from the first call is still counted.
    CO_ASSERT(co_await until([&] { return page.replies().size() == 2; }));
    const std::string reply = page.replies()[1];
    // The members of the answer are sorted by name, from code to sid. The resume token is fifteen
    // numbers followed by commas and one without, sixteen in all.
    const std::regex shape(
        R"(\{"type":"reply","id":5,"ok":\{"code":"\d{3} \d{3}","hostKey":"[0-9a-f]{64}","hostName":"desk","hostOs":"TestOS",)"
        R"("resume":\[(\d{1,3},){15}\d{1,3}\],"safety":"\d{3}-\d{3}","sid":(\d+)\}\})");
    std::smatch m;
    CO_ASSERT(std::regex_match(reply, m, shape));
    EXPECT_NE(reply.find(code), std::string::npos);
    // Group 1 is the repeated number inside the resume list, so the session id is group 2.
    const auto sid = static_cast<std::uint32_t>(std::stoul(m[2]));
    EXPECT_TRUE(console->shared()->find_session(sid));

    // Without an id: connected, nothing answered.
    dispatch_console_text(*console->state, connect_text(R"(,"pairing":")" + *(*host)->policy->pairing_code + R"(")"));
    // With no reply to wait for, the second session in the record shows that the connect went
    // through.
    CO_ASSERT(co_await until([&] { return console->shared()->session_count() == 2; }));
    EXPECT_EQ(page.replies().size(), 2u);
    co_await close_console(*console);
    co_await (*host)->close();
    // The relay's lanes end before the runtime goes: destroyed under them,
    // a lane's branches could outlive the lane they use.
    co_await (*fixture)->close();
  });
}

TEST(ConnectThroughRelay, AConnectDroppedWithTheConsoleAnswersNothingAndLetsGo) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    // A silent host never opens its lane, so the connect is still waiting when the console closes.
    auto host = co_await start_host(**fixture, HostMode::Silent);
    CO_ASSERT_OK(host);
    auto console = co_await open_console(ex, **fixture);
    CO_ASSERT_OK(console);
    PageSide page(ex);
    console->state->sink = std::make_shared<console::ConsoleSink>(page.parts.sink);
    auto link = console->shared()->relay_link->published();
    dispatch_console_text(*console->state, R"({"id":1,"cmd":"connect","ch":1,"code":")" +
                                               proto::format_code((*host)->registered.code) + R"("})");
    // Waits until the connect is in its handshake, with the grant already taken, so the close
    // interrupts it there.
    CO_ASSERT(co_await until([&] { return link->router->registered() == 1; }));
    EXPECT_EQ(console->state->tasks.running(), 1u);
    link.reset();
    // The queue ends only when no copy of its sink is left. Putting a fresh sink here releases the
    // page's copy, and the rest must go with the console and its task.
    page.parts.sink = console::make_console_sink(ex).sink;  // the page's own copy goes
    co_await close_console(*console);
    // Collects whatever was queued up to the close; a late reply or error would show up here.
    page.take();
    EXPECT_TRUE(page.texts.empty()) << "no reply";
    // Every copy of the sink went with the task, its channel's too: the
    // queue ends.
    auto last = co_await base::with_timeout(base::system_clock(), std::chrono::seconds(5), page.parts.queue.recv());
    CO_ASSERT_OK(last);
    // The outer result says that the wait did not time out; the empty inner one says that the
    // queue has ended and no frame came.
    EXPECT_FALSE(*last);
    co_await (*host)->close();
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::link::controller
