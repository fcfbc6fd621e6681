// The host's connection loop against the relay server over loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/task.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/runner.hpp"
#include "quillet/link/host/scripted_server.hpp"
#include "quillet/link/host/testing.hpp"
#include "tools/relay/testing/session_fixture.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using link::host::HostCommand;
using link::host::HostLink;
using link::host::HostStatus;
using link::host::StatusCell;

// Runs `io` until `done()` holds or `limit` has passed.
template <class Done>
void run_until(boost::asio::io_context& io, Done done, std::chrono::seconds limit) {
  // The condition is checked between 10 ms slices on this one thread, so it may read what the
  // handlers wrote without a lock. Running out of time is not reported here: the callers check the
  // outcome themselves.
  for (auto until = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
  }
}

// One link goes through the host loop twice in a row. The test steers both runs by the size of the
// gate's list: entry 0 is the first registration, entry 1 a copy the test adds itself, entry 2 the
// registration of the second run.
TEST(HostLinkThroughRelay, NewCodeGivesTheCodeUpAndTheNextRegistrationGetsAnother) {
  boost::asio::io_context io;
  auto fixture = testing::SessionFixture::start(io.get_executor()).value();
  auto status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  auto gate = std::make_shared<link::host::testing::RecordingGate>(status);
  auto [commands, rx] = base::unbounded_channel<HostCommand>(io.get_executor());
  HostLink link;
  link.connector = link::host::relay_connector(fixture->server());
  link.can_save = true;
  link.status = status;
  link.handler = link::host::HostHandler::create({}, {"123456", {}, false}, [](const auto&) {}, status);
  link.saved_code = std::make_shared<link::host::SavedCode>();
  link.gate = gate;
  link.sessions = [](link::host::SessionStart) -> Awaitable<void> { co_return; };
  link.commands = std::move(rx);

  // Each stays empty until its run has returned, so the loop below can tell a first run still
  // going from one that ended, whatever its result.
  std::optional<base::Result<void>> first, second;
  bool done = false;
  auto task = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
    first = co_await link::host::link_host_loop(link);
    second = co_await link::host::link_host_loop(link);
    done = true;
  });
  base::TaskHandle closing;
  // Not run_until, since this loop also has to act between the slices: it sends the command and
  // later closes the relay.
  for (auto until = std::chrono::steady_clock::now() + 20s; !done && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
    // Once registered, ask for a new code.
    if (!first && gate->registrations.size() == 1 && commands.try_send(HostCommand::NewCode) == base::TrySend::sent) {
      // The copy takes the size from 1 to 2, so the condition above fails from now on and the
      // command is sent once. The second run's registration then makes the size 3. While a send
      // does not go through, nothing is added and the next slice tries again.
      gate->registrations.push_back(gate->registrations[0]);  // asked once
    }
    // Registered again: stopping the relay ends that connection too.
    if (gate->registrations.size() == 3 && !closing.valid()) {
      // Once assigned, the handle is valid, which keeps later slices from closing the relay a
      // second time.
      closing = base::spawn(io.get_executor(), [&]() -> Awaitable<void> { co_await fixture->close(); });
    }
  }
  // The loop above ends as soon as the second run returns, which may be before the relay has
  // finished closing.
  run_until(io, [&] { return closing.finished(); }, 5s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(first);
  // The assertion before this one shows that the run returned; the dereferenced value is its
  // result, a success here and a failure for the second run.
  EXPECT_TRUE(*first) << "NewCode ends the connection cleanly";
  ASSERT_EQ(gate->registrations.size(), 3u);
  EXPECT_NE(gate->registrations[2].code, gate->registrations[0].code) << "the old code was given up";
  EXPECT_TRUE(gate->registrations[2].changed);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the relay's closing ends the second connection";
}

// A host past its network's kept codes still registers, and its log says
// that its code may change when it connects again (the relay holds it only a
// short while); a host with room logs nothing of the kind.
TEST(HostLinkThroughRelay, AHostWhoseCodeIsKeptOnlyWhileConnectedRegistersAndSaysSo) {
  boost::asio::io_context io;
  RelayOptions options;
  options.limits.new_codes_per_address = {1, 0};  // one new kept code for the network, ever
  auto fixture = testing::SessionFixture::start(io.get_executor(), options).value();
  const auto server = fixture->server();
  // Set up before the first host registers, so that the zero count below covers that registration
  // too.
  link::host::testing::CapturedLog log;
  std::optional<base::Result<testing::RegisteredHost>> first;
  auto registering = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
    first = co_await testing::register_host(server);
  });
  run_until(io, [&] { return first.has_value(); }, 20s);
  ASSERT_TRUE(first && *first);
  // This has to match the logged text word for word. If the wording changes, the zero count below
  // would still pass, and only the later count of one would fail.
  const std::string line =
      "the server holds this control code for this host only briefly after it disconnects, if at all: it may change "
      "when the host is away for more than a few minutes";
  EXPECT_EQ(log.count(line), 0u) << "the first host's code is kept";

  // The first host has used up the one kept code and stays registered. The second reaches the
  // relay over the same loopback address, so it falls under the same limit.
  auto status = std::make_shared<StatusCell>(base::WatchCell<HostStatus>::create({}).whole());
  auto [commands, rx] = base::unbounded_channel<HostCommand>(io.get_executor());
  link::host::HostRunnerInputs inputs;
  // A reference into inputs: it has to be filled in before inputs is moved into the runner, and is
  // not used after that.
  HostLink& link = inputs.link;
  link.connector = link::host::relay_connector(server);
  link.can_save = true;
  link.status = status;
  link.handler = link::host::HostHandler::create({}, {"123456", {}, false}, [](const auto&) {}, status);
  link.saved_code = std::make_shared<link::host::SavedCode>();
  link.gate = std::make_shared<link::host::testing::RecordingGate>(status);
  link.sessions = [](link::host::SessionStart) -> Awaitable<void> { co_return; };
  link.commands = std::move(rx);
  auto runner = link::host::spawn_host_runner(io.get_executor(), std::move(inputs));
  // If this message doesn't come in time, the wait simply ends and the expectations below fail,
  // the first of them printing the whole log.
  run_until(io, [&] { return log.count("host connected to the server") != 0; }, 20s);
  EXPECT_EQ(log.count(line), 1u) << log.text();
  const auto shown = status->borrow();
  EXPECT_EQ(shown.server.kind, link::host::ServerState::Kind::connected);
  EXPECT_TRUE(shown.code);
  EXPECT_NE(shown.code, (*first)->code);

  // The hosts go first and the relay last: the runner, then the first host's connection and
  // router, then the fixture.
  runner = {};
  bool closed = false;
  auto closing = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
    (*first)->conn.connection.close(0, "");
    (*first)->router->close();
    co_await fixture->close();
    // Set only after the fixture's close has finished, so the wait below covers the whole
    // shutdown.
    closed = true;
  });
  run_until(io, [&] { return closed; }, 5s);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quillet::tools::relay
