// The service's record as systemd keeps it, against a systemd of the test's
// own on a private bus.
#include "quillet/app/service/systemd_service_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillet/platform/linux/logind/testing/fake_logind.hpp"
#include "quillet/platform/linux/process/same_path.hpp"
#include "quillet/platform/linux/systemd/testing/fake_systemd.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using platform::logind::testing::FakeLogind;
using platform::systemd::testing::FakeSystemd;
using platform::systemd::testing::FakeSystemdOptions;

// A unit process that reports itself ready and then waits.
const std::vector<std::string> kReadyUnit = {
    "/usr/bin/python3", "-c",
    "import os, socket, time\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
    "s.sendto(b'READY=1', os.environ['NOTIFY_SOCKET'])\n"
    "time.sleep(60)\n"};

// A private bus with, if options are given, a fake systemd on it. Members are destroyed in reverse
// order, so systemd goes before the bus it is connected to. A constructor can't use ASSERT, so a
// failed start leaves a null pointer, which each test asserts on before using the stack.
struct Stack {
  std::unique_ptr<FakeLogind> bus;
  std::unique_ptr<FakeSystemd> systemd;
  explicit Stack(std::optional<FakeSystemdOptions> options) {
    auto b = FakeLogind::start();
    // The streamed error is evaluated only when the check fails, so error() isn't called on a
    // success.
    EXPECT_TRUE(b) << b.error().chain_text();
    if (!b) return;
    bus = std::move(*b);
    if (!options) return;
    auto s = FakeSystemd::start(bus->address(), std::move(*options));
    EXPECT_TRUE(s) << s.error().chain_text();
    if (s) systemd = std::move(*s);
  }
};

// Three ways of having no unit must look alike: systemd knows none, the bus has no systemd, and
// the bus itself can't be reached. None of them may surface as an error from the queries, so
// value() is called directly.
TEST(SystemdServiceManagerTest, NoUnitReadsAsNotInstalled) {
  Stack not_found(FakeSystemdOptions{});
  Stack no_systemd(std::nullopt);
  ASSERT_TRUE(not_found.systemd && no_systemd.bus);
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"not found", not_found.bus->address()},
      {"no systemd on the bus", no_systemd.bus->address()},
      {"no bus", "unix:path=/nonexistent/bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemdServiceManager m(c.address);
    EXPECT_EQ(m.open_service().value(), std::nullopt);
    EXPECT_EQ(m.service_is_this_program().value(), false);
    EXPECT_EQ(m.service_is_installed().value(), false);
    EXPECT_EQ(m.probe_service_state(), ServiceState::Missing);
    auto start = m.start_installed_service();
    ASSERT_FALSE(start);
    // Even with no bus at all the message is about the installation, not about a failed
    // connection.
    EXPECT_EQ(fmt::format("{:#}", start.error()), "the Quillet service isn't installed");
  }
}

// Three units that differ only in their program: a path that doesn't exist, some other existing
// file, and the running test binary. The first shows that the two questions are independent: it
// belongs to this program and yet isn't installed.
TEST(SystemdServiceManagerTest, TheUnitsProgramDecidesWhoseItIs) {
  Stack gone(FakeSystemdOptions{.command = {"/nonexistent/quillet", "--service"}});
  Stack other(FakeSystemdOptions{.command = {"/bin/true", "--service"}});
  Stack self(FakeSystemdOptions{.command = {platform::current_exe().value().string(), "--service"}});
  ASSERT_TRUE(gone.systemd && other.systemd && self.systemd);
  SystemdServiceManager g(gone.bus->address()), o(other.bus->address()), s(self.bus->address());
  EXPECT_EQ(g.service_is_this_program().value(), true) << "a unit whose program vanished is ours to clean up";
  EXPECT_EQ(g.service_is_installed().value(), false);
  EXPECT_EQ(o.service_is_this_program().value(), false);
  EXPECT_EQ(o.service_is_installed().value(), true);
  // The handle's content doesn't matter to the manager, which knows a single unit.
  EXPECT_EQ(o.query_service_binary({"quillet.service"}).value(), "/bin/true");
  EXPECT_EQ(s.service_is_this_program().value(), true);
}

// Walks one manager through stopped, starting, running and stopped again, with a real process
// behind the unit.
TEST(SystemdServiceManagerTest, ProbesFollowTheUnitThroughStartAndStop) {
  Stack ready(FakeSystemdOptions{.command = kReadyUnit});
  ASSERT_TRUE(ready.systemd);
  SystemdServiceManager m(ready.bus->address());
  EXPECT_EQ(m.probe_service_state(), ServiceState::Stopped);
  ASSERT_TRUE(m.start_installed_service());
  // The start may return before the process has sent READY=1, so both states are right here. Only
  // after the wait below is Running certain.
  const ServiceState starting = m.probe_service_state();
  EXPECT_TRUE(starting == ServiceState::Starting || starting == ServiceState::Running);
  ASSERT_TRUE(ready.systemd->wait_for("notify READY=1"));
  EXPECT_EQ(m.probe_service_state(), ServiceState::Running);
  ASSERT_TRUE(m.stop_service_and_wait({"quillet.service"}));
  EXPECT_EQ(m.probe_service_state(), ServiceState::Stopped);
  // The unit is loaded before anything else is asked of it.
  EXPECT_EQ(ready.systemd->records().front(), "LoadUnit quillet.service");
  // No waiting time is needed: the stop has already finished, so its record must be there.
  EXPECT_TRUE(ready.systemd->wait_for("StopUnit quillet.service", 0ms));
}

// Drives the wait to its 20 s limit on a manual clock, so the test needs no 20 s of real time.
TEST(SystemdServiceManagerTest, AUnitThatNeverStopsFailsTheWait) {
  Stack stuck(FakeSystemdOptions{.command = kReadyUnit, .never_stops = true});
  ASSERT_TRUE(stuck.systemd);
  base::ManualClock clock;
  SystemdServiceManager m(stuck.bus->address(), clock);
  ASSERT_TRUE(m.start_installed_service());
  ASSERT_TRUE(stuck.systemd->wait_for("notify READY=1"));
  // Tells the loop below when to end. `stopped` itself is read only after the join, which makes
  // the other thread's write visible.
  std::atomic<bool> done = false;
  base::Result<void> stopped;
  std::thread stopper([&] {
    stopped = m.stop_service_and_wait({"quillet.service"});
    done = true;
  });
  // Time has to move in steps, because the deadline is counted from whenever the other thread
  // reads the clock, and an advance before that is lost. From then on 100 steps of 200 ms reach
  // the 20 s, at 5 ms or more of real time each.
  while (!done) {
    std::this_thread::sleep_for(5ms);
    clock.advance(200ms);
  }
  stopper.join();
  // Giving up on the wait doesn't take the stop back: the unit is still deactivating.
  EXPECT_EQ(m.probe_service_state(), ServiceState::Stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt::format("{:#}", stopped.error()), "the service didn't stop in time");
}

}  // namespace
}  // namespace quillet::service
