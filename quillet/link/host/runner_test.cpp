/*
 * Drives the host's connection loop with the io_context, clock, random source, connector and gate
 * all held by the test. A test scripts connection outcomes, starts the runner, moves the manual
 * clock from deadline to deadline, and then reads the status cell, the log and the connector's
 * record of attempts. The runner and the fixture share those objects, which is how the runner's
 * actions become visible. Outcomes meant for the first attempt have to be pushed before start(),
 * because that call already runs the loop until it is idle.
 */
#include "quillet/link/host/runner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quillet/link/host/scripted_server.hpp"
#include "quillet/link/host/testing.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::host {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using proto::Problem;
using proto::ServerMsg;
using testing::ScriptedConnection;
using testing::ScriptedConnector;

// Fills all sixteen bytes with one value, so two secrets are equal exactly when their `b` is.
proto::RelaySecret secret_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return proto::RelaySecret(bytes);
}

class HostRunnerTest : public ::testing::Test {
 protected:
  HostRunnerTest() {
    auto [tx, rx] = base::unbounded_channel<HostCommand>(io.get_executor());
    commands = std::move(tx);
    inputs.link.connector = connector;
    inputs.link.can_save = true;
    inputs.link.status = status;
    inputs.link.handler = HostHandler::create(HostHandler::Identity{}, HostGate{"123456", {}, false},
                                              [](const HostGate&) {}, status, clock);
    inputs.link.saved_code = saved;
    inputs.link.gate = gate;
    inputs.link.sessions = [](SessionStart) -> Awaitable<void> { co_return; };
    inputs.link.commands = std::move(rx);
    // The runner gets plain pointers to the clock and the random source, so the fixture has to
    // outlive its task.
    inputs.link.clock = &clock;
    inputs.link.random = &random;
    // Notes how many attempts had been made when the repair ran; 0 means it came before the first
    // one.
    inputs.repair = [this] { repaired_before = connector->attempts().size(); };
    inputs.blocking = io.get_executor();
  }
  ~HostRunnerTest() override {
    // This body runs before any member is destroyed, so work still queued after the handle is
    // dropped can finish while the clock and the other shared objects exist.
    task = {};
    settle();
  }

  // Moves `inputs` away, so a test calls it once, after its last change to them.
  void start() {
    task = spawn_host_runner(io.get_executor(), std::move(inputs));
    settle();
  }
  void settle() {
    // Ends after three polls in a row that ran no handler. Polls running 4, 0, 2, 0, 0, 0 handlers
    // take `quiet` through 0, 1, 0, 1, 2, 3. The restart is needed because a context that ran out
    // of work stays stopped, and a later poll would return 0 without running anything.
    for (int quiet = 0; quiet < 3;) {
      io.restart();
      quiet = io.poll() == 0 ? quiet + 1 : 0;
    }
  }
  void advance(base::Duration d) {
    clock.advance(d);
    settle();
  }
  // Moves the clock to the runner's next wake-up.
  void next_wait() {
    ASSERT_TRUE(clock.next_deadline());
    // Lands exactly on the deadline, so the measured waits hold no overshoot from the test.
    advance(*clock.next_deadline() - clock.now());
  }
  std::shared_ptr<ScriptedConnection> script() {
    auto c = std::make_shared<ScriptedConnection>(io.get_executor());
    connector->push(c);
    return c;
  }
  // The waits between attempts, in milliseconds.
  [[nodiscard]] std::vector<long> waits() const {
    std::vector<long> out;
    const auto& a = connector->attempts();
    // Attempts are stamped when they begin, so a gap also contains the time a connection lived.
    // Eight attempts give seven gaps.
    for (std::size_t i = 1; i < a.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(a[i] - a[i - 1]).count());
    }
    return out;
  }
  static void expect_jittered(long wait, long base) {
    // The jitter may only lengthen a wait, by at most a quarter: a base of 500 allows 500 to 625.
    EXPECT_GE(wait, base);
    EXPECT_LE(wait, base + base / 4);
  }

  boost::asio::io_context io;
  base::ManualClock clock;
  base::SeededRandom random{11};
  testing::CapturedLog log;
  // Declared before `gate`, whose initialiser copies this pointer; members are initialised in
  // declaration order.
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  StatusCell& watcher = *status;
  std::shared_ptr<testing::RecordingGate> gate = std::make_shared<testing::RecordingGate>(status);
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(clock);
  std::shared_ptr<SavedCode> saved = std::make_shared<SavedCode>();
  base::Sender<HostCommand> commands;
  HostRunnerInputs inputs;
  // Starts at a value no test expects, so a repair that never ran can't pass for one that ran
  // before attempt 0.
  std::size_t repaired_before = 99;
  base::TaskHandle task;
};

TEST_F(HostRunnerTest, QuickFailuresWaitLongerEachTimeUpTo10s) {
  start();
  // start() makes the first attempt without a wait, so seven waits make eight attempts and eight
  // log lines.
  for (int i = 0; i < 7; ++i) next_wait();
  const auto w = waits();
  ASSERT_EQ(w.size(), 7u);
  // Doubles until 16000 would be due, where the cap of 10000 takes over. The jitter comes on top
  // of the cap, so the last two waits may reach 12500.
  const long bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
  for (std::size_t i = 0; i < w.size(); ++i) expect_jittered(w[i], bases[i]);
  EXPECT_EQ(status->borrow().server.kind, ServerState::Kind::disconnected);
  EXPECT_EQ(status->borrow().server.problem, Problem::server_lost("nobody answers"));
  EXPECT_EQ(log.count("host disconnected from the server: "), 8u);
  EXPECT_EQ(repaired_before, 0u) << "the repair runs before the first attempt";
}

TEST_F(HostRunnerTest, AConnectionThatLivedOver20sStartsTheSeriesAgain) {
  start();
  next_wait();
  next_wait();  // waited 0.5 s, then 1 s
  auto conn = std::make_shared<ScriptedConnection>(io.get_executor());
  connector->push(conn);
  next_wait();  // waited 2 s; this attempt registers
  conn->send(ServerMsg{ServerMsg::Registered{424242, secret_of(1)}});
  settle();
  EXPECT_EQ(status->borrow().server.kind, ServerState::Kind::connected);
  EXPECT_EQ(status->borrow().code, 424242u);
  // One millisecond beyond the 20 s a connection must outlive to reset the series.
  advance(20001ms);
  conn->drop("the connection timed out");
  settle();
  EXPECT_EQ(status->borrow().code, std::nullopt) << "no code shown once the connection ended";
  next_wait();
  next_wait();
  const auto w = waits();
  ASSERT_EQ(w.size(), 5u);
  // This gap runs from the start of the attempt that registered, so the connection's 20001 ms are
  // taken off first. A gap of 20561 leaves 560, within 500 to 625; without the reset the wait
  // would be at least 4000.
  expect_jittered(w[3] - 20001, 500);
  expect_jittered(w[4], 1000);
}

TEST_F(HostRunnerTest, AnIncompatibleServerIsTriedAgainAfterAMinuteAndTheSeriesGoesOn) {
  connector->push(base::fail("refused"));
  connector->push(base::fail("refused"));
  connector->push(std::unexpected(Problem::incompatible(9, 10).to_error()));
  start();
  next_wait();
  next_wait();
  EXPECT_EQ(status->borrow().server.problem, Problem::incompatible(9, 10));
  next_wait();
  next_wait();
  const auto w = waits();
  ASSERT_EQ(w.size(), 4u);
  expect_jittered(w[0], 500);
  expect_jittered(w[1], 1000);
  // Compared exactly, since this wait carries no jitter. It neither resets the series nor uses up
  // a step: the next wait has base 2000, the one after 1000.
  EXPECT_EQ(w[2], 60000);
  expect_jittered(w[3], 2000);
}

TEST_F(HostRunnerTest, TheSavedCodeIsLoadedOnceAndNewCodeReconnectsAtOnceWithoutIt) {
  gate->loaded = ControlCode{777777, secret_of(3)};
  auto conn = script();
  // Queued up front, because the second attempt takes its outcome as soon as it is made.
  auto next = script();
  start();
  EXPECT_EQ(gate->loads, 1);
  ASSERT_EQ(connector->registrations().size(), 1u);
  EXPECT_EQ(connector->registrations()[0].credentials, gate->loaded);
  EXPECT_TRUE(connector->registrations()[0].persistent);
  conn->send(ServerMsg{ServerMsg::Registered{777777, secret_of(3)}});
  settle();
  const auto seen = watcher.version();
  (void)commands.try_send(HostCommand::NewCode);
  settle();
  conn->server_close("");
  settle();
  // The clock hasn't moved since the command, so a runner that waited would still show one
  // registration.
  ASSERT_EQ(connector->registrations().size(), 2u) << "no wait after NewCode";
  EXPECT_EQ(connector->registrations()[1].credentials, std::nullopt);
  EXPECT_EQ(status->borrow().server.kind, ServerState::Kind::connecting) << "no problem reported";
  EXPECT_EQ(log.count("disconnected from the server"), 0u);
  EXPECT_GT(watcher.version(), seen);
  EXPECT_EQ(gate->loads, 1);
  next->server_close("");
  settle();
}

TEST_F(HostRunnerTest, ASlotLoadedBeforeTheRunnerStartsIsKept) {
  // A slot set to nothing still counts as loaded, unlike one never set: the gate isn't asked,
  // although it has a code to give.
  saved->set(std::nullopt);
  gate->loaded = ControlCode{777777, secret_of(3)};
  start();
  EXPECT_EQ(gate->loads, 0);
  EXPECT_EQ(connector->registrations().at(0).credentials, std::nullopt);
}

// Only a change of the state wakes the watchers: of kind, or of the problem
// as problems compare.
TEST_F(HostRunnerTest, WritingTheStateItAlreadyHoldsWakesNobody) {
  const ServerState connecting{ServerState::Kind::connecting, std::nullopt};
  const ServerState connected{ServerState::Kind::connected, std::nullopt};
  auto down = [](Problem p) { return ServerState{ServerState::Kind::disconnected, std::move(p)}; };
  struct Case {
    const char* name;
    ServerState from, to;
    bool wakes;
  };
  const Case cases[] = {
      {"connecting again", connecting, connecting, false},
      {"connected again", connected, connected, false},
      {"connected", connecting, connected, true},
      {"same lost text", down(Problem::server_lost("a")), down(Problem::server_lost("a")), false},
      {"other lost text", down(Problem::server_lost("a")), down(Problem::server_lost("b")), true},
      {"same versions", down(Problem::incompatible(9, 10)), down(Problem::incompatible(9, 10)), false},
      {"other versions", down(Problem::incompatible(9, 10)), down(Problem::incompatible(11, 10)), true},
      {"kind alone", down(Problem::of(Problem::Kind::CertMismatch)), down(Problem::of(Problem::Kind::CertMismatch)),
       false},
      {"another kind", down(Problem::of(Problem::Kind::CertMismatch)), down(Problem::server_lost("a")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_server_state(*status, c.from);
    // Taken after the first write, so the wake-up which that write may cause isn't counted.
    const auto before = watcher.version();
    set_server_state(*status, c.to);
    EXPECT_EQ(watcher.version() != before, c.wakes);
    EXPECT_EQ(status->borrow().server.problem, c.to.problem) << "stored either way";
  }
}

}  // namespace
}  // namespace quillet::link::host
