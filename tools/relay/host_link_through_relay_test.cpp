// The host's connection loop against the relay server over loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/task.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/scripted_server.hpp"
#include "tools/relay/testing/session_fixture.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using link::host::HostCommand;
using link::host::HostLink;
using link::host::HostStatus;
using link::host::StatusCell;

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

  std::optional<base::Result<void>> first, second;
  bool done = false;
  auto task = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
    first = co_await link::host::link_host_loop(link);
    second = co_await link::host::link_host_loop(link);
    done = true;
  });
  base::TaskHandle closing;
  for (auto until = std::chrono::steady_clock::now() + 20s; !done && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
    // Once registered, ask for a new code.
    if (!first && gate->registrations.size() == 1 && commands.try_send(HostCommand::NewCode) == base::TrySend::sent) {
      gate->registrations.push_back(gate->registrations[0]);  // asked once
    }
    // Registered again: stopping the relay ends that connection too.
    if (gate->registrations.size() == 3 && !closing.valid()) {
      closing = base::spawn(io.get_executor(), [&]() -> Awaitable<void> { co_await fixture->close(); });
    }
  }
  for (auto until = std::chrono::steady_clock::now() + 5s; !closing.finished() && std::chrono::steady_clock::now() < until;) {
    io.run_for(10ms);
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "NewCode ends the connection cleanly";
  ASSERT_EQ(gate->registrations.size(), 3u);
  EXPECT_NE(gate->registrations[2].code, gate->registrations[0].code) << "the old code was given up";
  EXPECT_TRUE(gate->registrations[2].changed);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "the relay's closing ends the second connection";
}

}  // namespace
}  // namespace quillet::tools::relay
