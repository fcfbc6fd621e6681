// The tray's end of the host pipe on the manual clock, with the test as the
// host on a real socket: busy retries, the probes while the pipe is down,
// the commands kept back meanwhile, bad status lines and the exit once the
// service has gone.
#include "quillet/app/service/host_pipe_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/testing/line_peer.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using testing::LinePeer;
using testing::pump_until;

constexpr std::string_view kStatusLine =
    R"({"host":{"server":{"state":"connected"},"code":123456,"controllers":[],"pairing":null,)"
    R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null},"autostart":false})";

class HostPipeClientTest : public base::testing::IoTest {
 protected:
  HostPipeClientTest() {
    status.modify([](shell::StatusValue& v) { v.service = shell::ServiceLink{.running = true}; });
  }
  ~HostPipeClientTest() override {
    sender = {};
    task.cancel();
    settle();
  }

  void start() {
    auto [s, r] = base::unbounded_channel<ToAgent>(ex());
    sender = std::move(s);
    HostPipeClient client{
        .path = path,
        .connect = [this](const std::filesystem::path& p) -> base::Result<platform::UniqueFd> {
          ++connects;
          if (busy > 0) {
            --busy;
            return base::fail(base::Error::typed(platform::ConnectBusy{}, "busy"));
          }
          return connect_host_pipe(p);
        },
        .probe = [this] {
          probes.push_back(service_state);
          return service_state;
        },
        .blocking = ex(),
        .clock = &clock,
        .exit = [this](int code) { exits.push_back(code); },
    };
    task = base::spawn(ex(), run_host_pipe_client(status, std::move(r), std::move(client)));
    settle();
  }
  testing::Pump pump() {
    return [this] { settle(); };
  }
  void listen() {
    auto fd = platform::listen_local(path);
    ASSERT_TRUE(fd) << fd.error().chain_text();
    listener = std::move(*fd);
  }
  // The tray's connection as the host accepts it.
  std::optional<LinePeer> accept() {
    int fd = -1;
    if (!pump_until(pump(), [&] { return (fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; })) {
      return std::nullopt;
    }
    return LinePeer(platform::UniqueFd(fd), pump());
  }
  // Advances the clock to the next probe's end and runs what follows.
  void next_round() {
    clock.advance(500ms);
    settle();
  }
  shell::ServiceLink service() const { return status.borrow().service.value(); }

  config::testing::ScratchDir dir;
  std::filesystem::path path = dir.path() / "host-c2.sock";
  shell::SharedStatus status = shell::SharedStatus::create();
  platform::UniqueFd listener;
  int busy = 0;
  int connects = 0;
  ServiceState service_state = ServiceState::Running;
  std::vector<ServiceState> probes;
  std::vector<int> exits;
  base::Sender<ToAgent> sender;
  base::TaskHandle task;
};

TEST_F(HostPipeClientTest, ABusyPipeIsTriedAgainEvery50msWithoutAProbe) {
  busy = 10;
  start();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(connects, i);
    EXPECT_TRUE(probes.empty());
    clock.advance(50ms);
    settle();
  }
  // The eleventh finds no pipe at all: that one probes.
  EXPECT_EQ(connects, 11);
  EXPECT_EQ(probes.size(), 1u);
}

TEST_F(HostPipeClientTest, AServiceThatNeverRanKeepsTheTrayProbing) {
  service_state = ServiceState::Stopped;
  start();
  EXPECT_FALSE(service().running);
  for (int i = 0; i < 4; ++i) next_round();
  EXPECT_EQ(probes.size(), 5u);
  EXPECT_TRUE(exits.empty());

  // The service starts: running as soon as a probe says so, connected once
  // its pipe is there and a line has come.
  service_state = ServiceState::Starting;
  next_round();
  EXPECT_TRUE(service().running);
  listen();
  next_round();
  auto host = accept();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->send(std::string(kStatusLine) + "\n"));
  ASSERT_TRUE(pump_until(pump(), [&] { return service().connected; }));
  EXPECT_EQ(status.borrow().host.code, 123456u);
}

TEST_F(HostPipeClientTest, TheServiceGoingAwayAfterALineEndsTheApplication) {
  base::testing::LogCapture log;
  listen();
  start();
  auto host = accept();
  ASSERT_TRUE(host);
  // An unknown member is skipped, and a CR before the line feed is dropped.
  std::string line(kStatusLine);
  line.insert(1, R"("later":{"x":[1]},)");
  ASSERT_TRUE(host->send(line + "\r\n"));
  ASSERT_TRUE(pump_until(pump(), [&] { return service().connected; }));
  EXPECT_EQ(service(), (shell::ServiceLink{.connected = true, .running = true, .autostart = false}));
  EXPECT_EQ(status.borrow().host.code, 123456u);

  // The service stops: the status is reset at once, while it is stopping
  // the tray only says it isn't running.
  service_state = ServiceState::Stopping;
  host.reset();
  listener.reset();
  ASSERT_TRUE(pump_until(pump(), [&] { return !service().connected; }));
  EXPECT_EQ(status.borrow().host, link::host::HostStatus{});
  EXPECT_FALSE(service().running);
  EXPECT_TRUE(exits.empty());
  service_state = ServiceState::Stopped;
  next_round();
  EXPECT_EQ(exits, std::vector<int>{0});
  auto said = log.lines_with("the Quillet service stopped");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("state=Stopped"), std::string::npos) << said[0];
  EXPECT_TRUE(task.finished());
}

TEST_F(HostPipeClientTest, OnlyTheNewestLanguageAndUpdateCommandsWaitForThePipe) {
  service_state = ServiceState::Stopped;
  start();
  (void)sender.try_send(to_agent::SetLanguage{config::UiLanguage::Zh});
  (void)sender.try_send(to_agent::SetUpdate{config::UpdateChannel::Prerelease, false});
  (void)sender.try_send(to_agent::SetLanguage{config::UiLanguage::En});
  (void)sender.try_send(to_agent::KickAll{});
  next_round();
  listen();
  next_round();
  auto host = accept();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->line(), R"({"type":"setLanguage","lang":"en"})");
  EXPECT_EQ(host->line(), R"({"type":"setUpdate","channel":"prerelease","check":false})");
  // Sent while connected, a command goes at once: nothing came between.
  (void)sender.try_send(to_agent::NewCode{});
  EXPECT_EQ(host->line(), R"({"type":"newCode"})");
}

TEST_F(HostPipeClientTest, ABadStatusLineEndsTheConnectionAndTheTrayComesBack) {
  base::testing::LogCapture log("debug");
  listen();
  start();
  for (std::string_view bad : {"{}", "hello"}) {
    auto host = accept();
    ASSERT_TRUE(host) << bad;
    ASSERT_TRUE(host->send(std::string(bad) + "\n"));
    EXPECT_TRUE(host->closed()) << bad;
    next_round();
  }
  EXPECT_EQ(log.lines_with("lost the connection to the host: ").size(), 2u);
  EXPECT_TRUE(exits.empty());
}

TEST_F(HostPipeClientTest, APipeOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  base::testing::LogCapture log;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      if (auto fd = platform::listen_local(path)) {
        (void)!::write(ready[1], "l\n", 2);
        ::pause();
      }
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  LinePeer child_ready(platform::UniqueFd(ready[0]), pump());
  EXPECT_EQ(child_ready.line(), "l");
  auto connected = connect_host_pipe(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(connected);
  EXPECT_EQ(log.lines_with(path.string() + " isn't served by Quillet, ignoring it").size(), 1u);
}

}  // namespace
}  // namespace quillet::service
