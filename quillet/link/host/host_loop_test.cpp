/*
 * Runs the host's connection loop against a scripted server on a hand-moved clock and checks what
 * it requests, saves, logs and returns. The fixture fills one HostLink; a test queues a
 * connection, spawns the loop, plays server messages or local commands into it and lets the ready
 * handlers run before looking at the outcome. Time moves only when a test advances it, so
 * deadlines are checked one millisecond early and then on the limit. The HostLink outlives a
 * connection: the previous code and a pending rekey carry over to the next run, which the
 * reconnect tests depend on.
 */
#include "quillet/link/host/host_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/host/scripted_server.hpp"
#include "quillet/link/host/testing.hpp"

namespace quillet::link::host {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using proto::ServerMsg;
using proto::ServerRequest;
using testing::ScriptedConnection;
using testing::ScriptedConnector;
using FakeGate = testing::RecordingGate;

// All 16 bytes equal `b`, so two secrets compare equal exactly when their `b` does. With 0xAB each
// byte is 171 in decimal, which the tests look for in the log to prove that no secret was printed.
proto::RelaySecret relay_secret(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return proto::RelaySecret(bytes);
}

// Leaves the last field of Registered at its default, which the log prints as `session_only:
// None`.
ServerMsg registered(std::uint32_t code, std::uint8_t secret) {
  return ServerMsg{ServerMsg::Registered{code, relay_secret(secret)}};
}
ServerMsg rekeyed(std::uint8_t secret) { return ServerMsg{ServerMsg::Rekeyed{relay_secret(secret)}}; }
// Only the session id varies; the name and the first address are the ones expected in the log line
// about a controller that wants to connect.
ServerMsg incoming_session(std::uint64_t session_id) {
  return ServerMsg{ServerMsg::Incoming{session_id,
                                       proto::Peer{"laptop", proto::IpAddr{proto::IpAddr::V4{{10, 0, 0, 1}}}},
                                       proto::SocketAddr{proto::SocketAddrV4{{10, 0, 0, 2}, 1}}, Bytes{1}}};
}

// What the sessions did. Each adds itself to the status as a desktop
// session would, then on a command from the connection either records it
// and goes on, ends `end_after` later, or ignores it for good (stuck).
struct Sessions {
  enum class Mode { record, end_after, stuck };
  Mode mode = Mode::record;
  base::Duration end_after{};
  std::vector<std::uint64_t> started;
  std::vector<std::uint32_t> codes;
  std::vector<bool> with_direct_host;
  std::vector<HostCommand> signals;
  // Counts only sessions that returned by themselves after a command; a cancelled one never
  // reaches the increment.
  std::size_t ended = 0;
};

HostSessionFactory session_factory(std::shared_ptr<Sessions> s, std::shared_ptr<StatusCell> status,
                                   base::Clock& clock) {
  // The captures live in the lambda object and not in the coroutine's frame, so the factory has to
  // outlive every session it started. The clock is held by reference and must outlive them too.
  return [s, status, &clock](SessionStart start) -> Awaitable<void> {
    s->started.push_back(start.incoming.session_id);
    s->codes.push_back(start.code);
    s->with_direct_host.push_back(start.direct_host != nullptr);
    // A session only adds itself and never removes itself, so a list found empty later was emptied
    // by the code under test.
    status->modify([&](HostStatus& st) { st.controllers.push_back({start.incoming.session_id}); });
    while (co_await start.end_signal.changed()) {
      // Recorded before the mode is looked at, so `signals` shows each command a session woke for,
      // whatever it does next.
      s->signals.push_back(*start.end_signal.borrow());
      if (s->mode == Sessions::Mode::record) continue;
      // An hour is far more than any test advances the clock, so a session that gets here is still
      // asleep when its connection ends.
      if (s->mode == Sessions::Mode::stuck) co_await clock.sleep_for(std::chrono::hours(1));
      co_await clock.sleep_for(s->end_after);
      ++s->ended;
      co_return;
    }
  };
}

class HostLoopTest : public ::testing::Test {
 protected:
  HostLoopTest() {
    auto [tx, rx] = base::unbounded_channel<HostCommand>(io.get_executor());
    commands = std::move(tx);
    link.connector = connector;
    link.can_save = true;
    link.status = status;
    // Starts with a pairing code and one paired controller, so that the test of the new code has
    // both something to replace and something to forget.
    link.handler = HostHandler::create(HostHandler::Identity{}, HostGate{"123456", {{std::string(64, 'a'), "old", 1}}, false},
                                       [](const HostGate&) {}, status, clock);
    link.saved_code = std::make_shared<SavedCode>();
    link.gate = gate;
    link.sessions = session_factory(sessions, status, clock);
    link.commands = std::move(rx);
    link.clock = &clock;
    link.random = &random;
  }
  // The handle is given up first, and the handlers this leaves ready are run while the link, the
  // clock and the other members the loop uses still exist.
  ~HostLoopTest() override {
    task = {};
    settle();
  }

  // Queues a connection for the connector and keeps a share of it, through which the test plays
  // the server. Call it before start(), which already runs the loop as far as it can get.
  std::shared_ptr<ScriptedConnection> script() {
    auto c = std::make_shared<ScriptedConnection>(io.get_executor());
    connector->push(c);
    return c;
  }
  // Runs one connection in the background.
  void start() {
    // Cleared before the spawn, so that a result left by the previous connection can't be taken
    // for this one's.
    result.reset();
    task = base::spawn(io.get_executor(), [this]() -> Awaitable<void> { result = co_await link_host_loop(link); });
    settle();
  }
  // Runs handlers until three polls in a row find none. An io_context that ran out of work stays
  // stopped, and poll() would then do nothing, hence the restart() each time. If the polls run 4,
  // 0, 1, 0, 0, 0 handlers, the 1 sets the count back and the loop ends after the sixth.
  void settle() {
    for (int quiet = 0; quiet < 3;) {
      io.restart();
      quiet = io.poll() == 0 ? quiet + 1 : 0;
    }
  }
  // The clock jumps first and the woken handlers run afterwards, so a wait they begin counts from
  // the new time. Two waits in sequence therefore need two calls.
  void advance(base::Duration d) {
    clock.advance(d);
    settle();
  }
  // Starts a connection and registers it with `code`.
  std::shared_ptr<ScriptedConnection> connect(std::uint32_t code = 424242, std::uint8_t secret = 1) {
    auto c = script();
    start();
    // start() has already brought the loop to the point where it waits for the server's answer.
    c->send(registered(code, secret));
    settle();
    return c;
  }
  // Tells apart a loop that still runs, one that returned without error and one that failed, so
  // that one string comparison covers all three.
  [[nodiscard]] std::string error_text() const {
    if (!result) return "still running";
    return *result ? "success" : result->error().chain_text();
  }

  // Declared first and so destroyed last: the channel, the link and the task below are bound to
  // its executor.
  boost::asio::io_context io;
  base::ManualClock clock;
  base::SeededRandom random{7};
  testing::CapturedLog log;
  // One cell shared by the handler, the gate, the sessions and the loop, so a test sees the
  // changes of all of them in one place.
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>(status);
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  base::Sender<HostCommand> commands;
  HostLink link;
  // Empty while the loop runs; the inner Result holds success or the error that ended the
  // connection.
  std::optional<base::Result<void>> result;
  base::TaskHandle task;
};

// The registration carries what the last connection left; the answer is
// announced as changed unless code and secret are the ones presented.
TEST_F(HostLoopTest, RegistrationPresentsThePreviousCodeAndTellsWhetherItChanged) {
  struct Case {
    const char* name;
    std::optional<ControlCode> previous;
    std::uint32_t code;
    std::uint8_t secret;
    bool changed;
    bool new_code_line;
  };
  // The two flags answer different questions. A new secret under the same code counts as changed,
  // but the code itself is still valid, so no line says it is gone. That line needs a previous
  // code that differs, as 111111 does from 424242; a first registration has none to lose.
  const Case cases[] = {
      {"first registration", std::nullopt, 424242, 1, true, false},
      {"same code and secret", ControlCode{424242, relay_secret(1)}, 424242, 1, false, false},
      {"same code, new secret", ControlCode{424242, relay_secret(1)}, 424242, 2, true, false},
      {"another code", ControlCode{111111, relay_secret(1)}, 424242, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, because the run before left its own code here.
    link.previous = {c.previous, false};
    gate->registrations.clear();
    // The log grows over all cases, so only the text added after this point is searched.
    const std::string before = log.text();
    auto conn = connect(c.code, c.secret);
    const auto& reg = connector->registrations().back();
    EXPECT_EQ(reg.credentials, c.previous);
    EXPECT_TRUE(reg.persistent) << "config.toml's place is known";
    EXPECT_FALSE(reg.rekey);
    ASSERT_EQ(gate->registrations.size(), 1u);
    EXPECT_EQ(gate->registrations[0].code, c.code);
    EXPECT_EQ(gate->registrations[0].changed, c.changed);
    // The loop stores the answer in the link, and the next connection presents it.
    EXPECT_EQ(link.previous.code, (ControlCode{c.code, relay_secret(c.secret)}));
    const std::string lines = log.text().substr(before.size());
    EXPECT_EQ(lines.find("the previous control code isn't available anymore") != std::string::npos, c.new_code_line);
    EXPECT_NE(lines.find("host connected to the server code=424242"), std::string::npos) << lines;
    EXPECT_EQ(status->borrow().server.kind, ServerState::Kind::connected);

    // Ends this run before the next case starts another; the server's reason becomes part of the
    // error.
    conn->server_close("maintenance");
    settle();
    EXPECT_EQ(error_text(), "the peer closed the connection: maintenance");
  }
}

// Each case breaks the connection off before any Registered arrives. An ended control stream alone
// isn't reported at once: the loop waits up to 2 s for the connection itself to close, because
// that brings a more telling reason. A close after almost 1 s therefore gives "code taken", while
// silence gives the plain text about the stream.
TEST_F(HostLoopTest, ARegistrationThatGoesWrongEndsWithItsOwnText) {
  using Step = std::function<void(ScriptedConnection&)>;
  const Step nothing = [](ScriptedConnection&) {};
  const Step end_stream = [](ScriptedConnection& c) { c.end_stream(); };
  struct Case {
    const char* name;
    Step first;
    base::Duration quiet;  // nothing ends before this
    Step then;             // just before the end of the quiet time
    std::string error;
  };
  const Case cases[] = {
      {"no answer", nothing, 10s, nothing, "registration timed out"},
      {"refused", end_stream, 1s, [](ScriptedConnection& c) { c.server_close("code taken"); },
       "the server refused to register: code taken"},
      {"dropped", end_stream, 1s, [](ScriptedConnection& c) { c.drop("the connection timed out"); },
       "the server closed the connection before registering: the connection timed out"},
      {"stream only", end_stream, 2s, nothing, "the server closed the control stream before registering"},
      {"another answer", [](ScriptedConnection& c) { c.send(rekeyed(0xAB)); }, 0s, nothing,
       "registration failed: Rekeyed { secret: [redacted] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = script();
    start();
    c.first(*conn);
    settle();
    // A quiet time of zero means the first step ends the loop without any time passing.
    if (c.quiet > 0s) {
      advance(c.quiet - 1ms);
      EXPECT_FALSE(result) << error_text();
      // Where `then` does nothing, the last millisecond reaches the deadline; in the other cases
      // the close made here ends the wait early.
      c.then(*conn);
      advance(1ms);
    }
    EXPECT_EQ(error_text(), c.error);
    // A failed registration is never announced to the gate, so the saved code stays as it was.
    EXPECT_TRUE(gate->registrations.empty());
    EXPECT_TRUE(conn->is_closed()) << "the host lets go of the connection";
  }
  EXPECT_EQ(log.text().find("171"), std::string::npos) << "no secret byte in any line";
}

// The secret goes from 1 to 2 to 3. Only the request for a new secret is queued behind the one in
// flight; ending the sessions isn't, so both commands reach session 9 right away.
TEST_F(HostLoopTest, KickAllTwiceAsksForOneSecretAtATimeAndEndsEverySessionBothTimes) {
  auto conn = connect(424242, 1);
  conn->send(incoming_session(9));
  settle();
  (void)commands.try_send(HostCommand::KickAll);
  (void)commands.try_send(HostCommand::KickAll);
  settle();
  auto requests = conn->take_requests();
  ASSERT_EQ(requests.size(), 1u) << "the second waits for the first answer";
  EXPECT_EQ(std::get<ServerRequest::Rekey>(requests[0].value).secret, relay_secret(1));
  // Set as soon as the request goes out, so that a connection lost before the answer still leaves
  // a trace of it.
  EXPECT_TRUE(link.previous.rekey_pending);
  EXPECT_EQ(sessions->signals, (std::vector{HostCommand::KickAll, HostCommand::KickAll}));

  conn->send(rekeyed(2));
  settle();
  requests = conn->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<ServerRequest::Rekey>(requests[0].value).secret, relay_secret(2)) << "asked with the new secret";
  // Still set after the first answer, because the second request is now on its way.
  EXPECT_TRUE(link.previous.rekey_pending);
  // The first entry comes from connect(), the second from the answer to the rekey, which is
  // announced the same way as a registration.
  ASSERT_EQ(gate->registrations.size(), 2u);
  EXPECT_TRUE(gate->registrations[1].changed) << "a new secret is always saved";
  EXPECT_EQ(link.previous.code, (ControlCode{424242, relay_secret(2)}));

  conn->send(rekeyed(3));
  settle();
  EXPECT_TRUE(conn->take_requests().empty());
  EXPECT_FALSE(link.previous.rekey_pending);
  EXPECT_EQ(log.count("the server changed this host's secret, old reconnect tokens are void"), 2u);
  EXPECT_EQ(log.count("command from the local user cmd=KickAll"), 2u);
}

TEST_F(HostLoopTest, AKickAllCutShortByADropAsksForTheNewSecretWhenRegisteringAgain) {
  auto conn = connect(424242, 1);
  (void)commands.try_send(HostCommand::KickAll);
  settle();
  conn->drop("the connection timed out");
  settle();
  EXPECT_EQ(error_text(), "the connection timed out");

  // Uses the same link, whose pending rekey survived the drop. The registration itself now asks
  // for the new secret, and its answer, 5, settles the request without a separate Rekey.
  auto again = connect(424242, 5);
  EXPECT_TRUE(connector->registrations().back().rekey);
  EXPECT_EQ(log.count("the server changed this host's secret while registering code=424242"), 1u);
  EXPECT_FALSE(link.previous.rekey_pending);
  again->server_close("");
  settle();
}

// The two limits follow one another: with a stuck session and a silent server the host would need
// 800 ms + 2 s = 2.8 s. Each case ends in success, even when the host has to close the connection
// itself.
TEST_F(HostLoopTest, NewCodeGivesTheSessionsUpTo800MsAndTheServerUpTo2sToClose) {
  struct Case {
    const char* name;
    Sessions::Mode mode;
    base::Duration sessions_end;  // when the code is given up
    bool server_closes;
  };
  const Case cases[] = {
      {"sessions end in 100 ms", Sessions::Mode::end_after, 100ms, true},
      {"a session is stuck", Sessions::Mode::stuck, 800ms, true},
      {"the server never closes", Sessions::Mode::end_after, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions->mode = c.mode;
    sessions->end_after = 100ms;
    gate->saved.clear();
    // Put back for each case, since the one before gave the code up.
    link.saved_code->set(ControlCode{424242, relay_secret(1)});
    auto conn = connect(424242, 1);
    conn->send(incoming_session(1));
    conn->send(incoming_session(2));
    settle();
    const auto pairing_before = link.handler->pairing().state();
    const auto resets = log.count("new pairing code, forgot all paired controllers");
    (void)commands.try_send(HostCommand::NewCode);
    settle();
    // Read before any time has passed: the pairing code changes at once and doesn't wait for the
    // sessions.
    const auto pairing_after = link.handler->pairing().state();
    EXPECT_NE(pairing_after.code, pairing_before.code);
    EXPECT_TRUE(pairing_after.paired.empty());
    EXPECT_EQ(log.count("new pairing code, forgot all paired controllers"), resets + 1);

    advance(c.sessions_end - 1ms);
    EXPECT_TRUE(conn->take_requests().empty()) << "not before the sessions ended or 800 ms passed";
    advance(1ms);
    // Giving up the code is the last request: the control stream is finished right after it.
    auto requests = conn->take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ServerRequest::Reserved>(requests[0].value));
    EXPECT_TRUE(conn->control_finished());
    if (c.server_closes) {
      conn->server_close("");
    } else {
      // The 2 s count from that request, not from the command.
      advance(2s - 1ms);
      EXPECT_FALSE(result);
      advance(1ms);
      EXPECT_EQ(conn->host_close_reason(), "new code");
    }
    settle();
    EXPECT_EQ(error_text(), "success");
    EXPECT_FALSE(link.previous.code);
    // The outer optional is filled and the inner one empty: the cell holds the knowledge that
    // there is no code, which differs from holding nothing.
    EXPECT_EQ(link.saved_code->get(), std::optional<std::optional<ControlCode>>(std::in_place, std::nullopt));
    EXPECT_EQ(gate->saved, (std::vector<std::optional<ControlCode>>{std::nullopt}));
    sessions->signals.clear();
  }
}

// A connection whose endpoint can't take direct connections still serves
// its sessions, over the relay only.
TEST_F(HostLoopTest, WithoutDirectPathsOneWarningAndTheSessionsGetNoDirectHost) {
  auto conn = connect();
  conn->send(incoming_session(5));
  settle();
  EXPECT_EQ(sessions->started, std::vector<std::uint64_t>{5});
  EXPECT_EQ(sessions->with_direct_host, std::vector<bool>{false});
  const std::string text = log.text();
  const std::string warning = "direct paths are unavailable: a scripted server has no QUIC endpoint";
  // The position is kept so that a second search behind it can prove the warning isn't repeated.
  const auto at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "one warning";
}

TEST_F(HostLoopTest, MessagesOtherThanIncomingAndRekeyedAreIgnoredWithAWarning) {
  auto conn = connect(424242, 1);
  // A second Registered on a live connection must not replace the code: the gate still counts one
  // registration afterwards.
  conn->send(registered(555555, 0xAB));
  conn->send(ServerMsg{ServerMsg::HostOnline{7}});
  settle();
  EXPECT_EQ(log.count("ignoring server message: Registered { code: 555555, secret: [redacted], session_only: None }"), 1u);
  EXPECT_EQ(log.count("ignoring server message: HostOnline { code: 7 }"), 1u);
  EXPECT_EQ(gate->registrations.size(), 1u);
  EXPECT_FALSE(result);
  EXPECT_EQ(log.text().find("171"), std::string::npos) << "no secret byte in any line";

  // Once registered, the end of the control stream ends the loop at once, without the 2 s wait
  // that applies before registration.
  conn->end_stream();
  settle();
  EXPECT_EQ(error_text(), "the server closed the control stream");
}

// The command waits in the unbounded channel until the loop reads it. Nothing may be sent before
// the answer, and the request then carries the secret just received, 4.
TEST_F(HostLoopTest, ACommandSentWhileReconnectingRunsOnceRegistered) {
  (void)commands.try_send(HostCommand::KickAll);
  auto conn = script();
  start();
  EXPECT_TRUE(conn->take_requests().empty());
  conn->send(registered(424242, 4));
  settle();
  auto requests = conn->take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<ServerRequest::Rekey>(requests[0].value).secret, relay_secret(4));
  conn->server_close("");
  settle();
}

TEST_F(HostLoopTest, EachIncomingStartsASessionWhoseEndLeavesTheStatusAndTheConnectionsEndCancelsTheRest) {
  sessions->mode = Sessions::Mode::end_after;
  sessions->end_after = 50ms;
  auto conn = connect(424242, 1);
  conn->send(incoming_session(9));
  conn->send(incoming_session(10));
  settle();
  EXPECT_EQ(sessions->started, (std::vector<std::uint64_t>{9, 10}));
  EXPECT_EQ(sessions->codes, (std::vector<std::uint32_t>{424242, 424242}));
  EXPECT_EQ(log.count("controller wants to connect session_id=9 name=laptop ip=10.0.0.1"), 1u) << log.text();
  EXPECT_EQ(status->borrow().controllers.size(), 2u);

  (void)commands.try_send(HostCommand::KickAll);
  settle();
  // The 50 ms began when the sessions woke for the command, so both end in this one step.
  advance(50ms);
  EXPECT_EQ(sessions->ended, 2u);
  EXPECT_TRUE(status->borrow().controllers.empty()) << "each ended session leaves the list";

  sessions->mode = Sessions::Mode::stuck;
  // Session 11 gets no command, so it is still waiting for one when the connection drops.
  conn->send(incoming_session(11));
  settle();
  conn->drop("the connection was dropped");
  settle();
  EXPECT_EQ(error_text(), "the connection was dropped");
  EXPECT_EQ(sessions->ended, 2u) << "the stuck session was cancelled, not ended";
}

}  // namespace
}  // namespace quillet::link::host
