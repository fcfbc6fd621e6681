// The host pipe's server on real sockets, with the test as its trays: the
// status lines, the commands, the peer checks and the input that ends a
// connection.
#include "quillet/app/service/host_pipe_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/thread_pool.hpp>

#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/pipe_lines.hpp"
#include "quillet/app/service/testing/line_peer.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using testing::LinePeer;
using testing::pump_until;

// What a tray gets for a freshly created status with autostart on. Tests compare the whole line,
// so a new field or another field order in the JSON must be matched here.
constexpr std::string_view kDefaultLine =
    R"({"host":{"server":{"state":"connecting"},"code":null,"controllers":[],"pairing":null,)"
    R"("pairing_locked":false,"paired":0,"lock_on_end":null,"prevent_sleep":null},"autostart":true})";

class HostPipeServerTest : public base::testing::IoTest {
 protected:
  // The order matters: cancel the server, let its coroutines unwind while the members they use
  // still exist, then wait for the pool, whose work may still write to calls.
  ~HostPipeServerTest() override {
    serving.cancel();
    settle();
    pool.join();
  }

  // The handler is null here, so pairing-code and lock-on-end commands have no effect in these
  // tests.
  void start() {
    auto [sender, receiver] = base::unbounded_channel<link::host::HostCommand>(ex());
    host_commands = std::move(receiver);
    HostPipeServer server{
        .path = path,
        .session = "c2",
        .uid = ::geteuid(),
        .session_of = [this](pid_t) { return session_answer; },
        .ops = ops,
        .blocking = pool.get_executor(),
    };
    serving = base::spawn(ex(), serve_host_pipe(status, {std::move(sender), nullptr}, autostart, std::move(server)));
    // Once the path exists a tray can normally connect. In a test that puts a file there
    // beforehand this is true at once and says nothing of the server, so such tests wait for a log
    // line instead.
    ASSERT_TRUE(pump_until(pump(), [&] { return std::filesystem::exists(path); }));
  }
  // Passed to the waiting helpers, so that the server's coroutines get to run while the test waits
  // for their effect.
  testing::Pump pump() {
    return [this] { settle(); };
  }
  LinePeer tray() {
    auto fd = platform::connect_local(path);
    // EXPECT and an empty descriptor instead of ASSERT, which can't be used in a function that
    // returns a value.
    EXPECT_TRUE(fd) << fd.error().chain_text();
    return LinePeer(fd ? std::move(*fd) : platform::UniqueFd(), pump());
  }

  // Declared before path, whose initializer uses it; members are initialized in the order of
  // declaration.
  config::testing::ScratchDir dir;
  std::filesystem::path path = dir.path() / "host-c2.sock";
  shell::SharedStatus status = shell::SharedStatus::create();
  base::WatchCell<bool> autostart = base::WatchCell<bool>::create(true);
  base::Result<std::string> session_answer = std::string("c2");
  std::vector<std::string> calls;  // the ops', in order; written on the pool's one thread
  // Only autostart and device saves are recorded in calls; the rest just succeed. A test that
  // needs more from one of them sets its own.
  TrayCommandOps ops{
      .apply_autostart = [this](bool on) -> base::Result<void> {
        calls.push_back(fmt::format("autostart {}", on));
        return {};
      },
      .save_devices = [this](const std::vector<config::Device>& d) -> base::Result<void> {
        calls.push_back(fmt::format("devices {}", d.size()));
        return {};
      },
      .save_console_identity = [](const std::string&) -> base::Result<void> { return {}; },
      .save_language = [](config::UiLanguage) -> base::Result<void> { return {}; },
      .save_update_settings = [](config::UpdateChannel, bool) -> base::Result<void> { return {}; },
      .switch_language = [](config::UiLanguage) {},
  };
  base::Receiver<link::host::HostCommand> host_commands;
  // A single thread runs the operations one after another, so calls needs no lock among them.
  boost::asio::thread_pool pool{1};
  base::TaskHandle serving;
};

TEST_F(HostPipeServerTest, EveryTrayFollowsTheStatusAndCommandsApplyInOrder) {
  // Debug level, because "saved the devices" and "tray disconnected" are logged at debug; the
  // check that the latter is absent would mean nothing at a higher level.
  base::testing::LogCapture log("debug");
  start();
  LinePeer a = tray();
  LinePeer b = tray();
  EXPECT_EQ(a.line(), kDefaultLine);
  EXPECT_EQ(b.line(), kDefaultLine);

  // One tray's setAutostart reaches both; nothing else changed, so one line each.
  ASSERT_TRUE(a.send(R"({"type":"setAutostart","on":false})" "\n"));
  for (LinePeer* t : {&a, &b}) {
    auto line = t->line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("autostart":false})"), std::string::npos) << *line;
  }
  EXPECT_EQ(log.lines_with("autostart changed").size(), 1u);
  EXPECT_EQ(log.lines_with("autostart changed")[0].find("on=false") != std::string::npos, true);

  // A bad line is logged and skipped; saving devices changes no status; the
  // next command still applies, after those before it.
  const std::string devices = to_agent_json(
      to_agent::SaveDevices{{config::Device{.code = "123456"}, config::Device{.code = "654321"}}});
  // Three lines in one send: an invalid one, a save ended by a carriage return and line feed, and
  // kickAll. The reader has to split them and keep the later ones while the save runs.
  ASSERT_TRUE(a.send("hello\n" + devices + "\r\n" + R"({"type":"kickAll"})" "\n"));
  // Commands apply in order, so once kickAll has reached the channel the two lines before it are
  // done, and the log checks below need no wait of their own.
  ASSERT_TRUE(pump_until(pump(), [&] { return host_commands.try_recv().has_value(); }));
  EXPECT_EQ(log.lines_with("invalid message from the tray: ").size(), 1u);
  ASSERT_EQ(log.lines_with("saved the devices").size(), 1u);
  EXPECT_NE(log.lines_with("saved the devices")[0].find("n=2"), std::string::npos);
  EXPECT_TRUE(a.silent());
  ASSERT_TRUE(a.send(R"({"type":"setAutostart","on":true})" "\n"));
  auto line = a.line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("autostart":true})"), std::string::npos) << *line;
  // kickAll isn't among the calls, since it goes to the host's command channel and not through
  // ops.
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart false", "devices 2", "autostart true"}));

  // A tray that closes its end leaves nothing in the log.
  b.close();
  // Gives the server time to notice that b has closed, and shows that a isn't disturbed by it. End
  // of input is a successful end, so nothing is logged.
  EXPECT_TRUE(a.silent());
  EXPECT_TRUE(log.lines_with("tray disconnected").empty());
}

// The promise holds the save on the pool's thread for as long as the test wants, which keeps the
// connection inside apply_command while the status changes.
TEST_F(HostPipeServerTest, AChangeDuringASlowCommandComesAsOneLineAfterIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saving = false;
  ops.save_language = [&](config::UiLanguage) -> base::Result<void> {
    saving = true;
    released.wait();
    return {};
  };
  start();
  LinePeer t = tray();
  ASSERT_EQ(t.line(), kDefaultLine);
  ASSERT_TRUE(t.send(R"({"type":"setLanguage","lang":"en"})" "\n"));
  // Waits until the save is really running. A status change made earlier could still be written as
  // a line of its own.
  ASSERT_TRUE(pump_until(pump(), [&] { return saving.load(); }));
  // Two changes during one command: the silence below shows that neither is written yet, and the
  // line after the release carries 2, so 1 is never sent.
  status.modify([](shell::StatusValue& v) { v.host.paired = 1; });
  status.modify([](shell::StatusValue& v) { v.host.paired = 2; });
  EXPECT_TRUE(t.silent());
  release.set_value();
  auto line = t.line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("paired":2)"), std::string::npos) << *line;
  // A change of what the trays aren't shown writes nothing.
  status.modify([](shell::StatusValue& v) { v.console_mode = true; });
  EXPECT_TRUE(t.silent());
}

// Each case uses a new tray and waits for its first line, so the close that follows is due to the
// input and not to the peer checks.
TEST_F(HostPipeServerTest, InputThatEndsAConnectionEndsOnlyThat) {
  base::testing::LogCapture log("debug");
  start();
  const struct {
    std::string what;
    std::string bytes;
  } cases[] = {
      {"not UTF-8", "{\"type\":\"kickAll\xff\"}\n"},
      // Past the cap and the room for a carriage return, without a line
      // feed yet: the host needn't wait for the rest.
      {"too long", std::string(kMaxLine + 2, 'x')},
  };
  for (const auto& c : cases) {
    LinePeer t = tray();
    ASSERT_EQ(t.line(), kDefaultLine) << c.what;
    (void)t.send(c.bytes);
    EXPECT_TRUE(t.closed()) << c.what;
  }
  // One debug line for each case. The tray connected afterwards shows that the accept loop
  // outlived both.
  EXPECT_EQ(log.lines_with("tray disconnected: ").size(), 2u);
  LinePeer after = tray();
  EXPECT_EQ(after.line(), kDefaultLine);
}

TEST_F(HostPipeServerTest, TraysOfAnotherSessionAreRefused) {
  base::testing::LogCapture log;
  start();
  // A session that differs and a lookup that fails; the second must be refused as well and is
  // logged as "unknown".
  const struct {
    base::Result<std::string> session;
    std::string field;
  } cases[] = {
      {std::string("c1"), "client_session=c1"},
      {base::fail("org.freedesktop.login1.NoSessionForPID"), "client_session=unknown"},
  };
  for (const auto& c : cases) {
    session_answer = c.session;
    LinePeer t = tray();
    EXPECT_TRUE(t.closed()) << c.field;
    // The capture keeps the lines of earlier rounds, so the last match is the one that belongs to
    // this case.
    auto refused = log.lines_with("rejected a tray from another session");
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused.back().find(c.field), std::string::npos) << refused.back();
  }
  // The same server accepts a tray once the answer matches again, so a refusal has no effect on
  // later peers.
  session_answer = std::string("c2");
  LinePeer t = tray();
  EXPECT_EQ(t.line(), kDefaultLine);
}

TEST_F(HostPipeServerTest, ATrayOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  base::testing::LogCapture log;
  start();
  // The test opens the socket to others, so that the server's own check is
  // what refuses them.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Connecting to a Unix socket needs write permission on the socket file as well as search
  // permission on its folder.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child makes its few calls and leaves by _exit, so that it runs none of the parent's test
  // code, destructors or exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    char outcome = 'x';
    // The group goes first: after setuid the process is no longer root and couldn't change its
    // group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      char byte;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        outcome = 'c';
      } else {
        // The server closes it without a line.
        outcome = ::read(fd, &byte, 1) == 0 ? 'r' : 'l';
      }
    }
    // The line feed lets the parent read the report with LinePeer, as it reads a tray's lines.
    const char line[] = {outcome, '\n'};
    (void)!::write(report[1], line, sizeof line);
    ::_exit(0);
  }
  ::close(report[1]);
  // Read before waitpid, because the child blocks until the server closes its connection, and the
  // server runs only while the test pumps it. The parent has closed its own write end, so a child
  // that dies early shows as end of input.
  LinePeer child_report(platform::UniqueFd(report[0]), pump());
  EXPECT_EQ(child_report.line(), "r") << "c: couldn't connect, l: got a line, x: couldn't become 65534";
  ::waitpid(child, nullptr, 0);
  auto refused = log.lines_with("rejected a tray of another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("uid=65534"), std::string::npos) << refused[0];
  LinePeer t = tray();
  EXPECT_EQ(t.line(), kDefaultLine);
}

TEST_F(HostPipeServerTest, AStaleSocketIsReplaced) {
  base::testing::LogCapture log;
  {
    // A host that died left its socket file; the lock the host holds says
    // that no other server uses it.
    auto dead = platform::listen_local(path);
    // Leaving the block closes the listener but leaves its socket file behind, which is the state
    // a dead host leaves.
    ASSERT_TRUE(dead);
  }
  start();
  // The old file already satisfies the wait in start(), so only this log line shows that the new
  // server is listening.
  ASSERT_TRUE(pump_until(pump(), [&] { return !log.lines_with("listening on " + path.string()).empty(); }));
  LinePeer t = tray();
  EXPECT_EQ(t.line(), kDefaultLine);
}

TEST_F(HostPipeServerTest, AnythingButASocketAtThePathKeepsTheServerOut) {
  base::testing::LogCapture log;
  // A plain file at the path also ends the wait in start() at once, hence the wait for the warning
  // below.
  config::testing::write_file(path, "not a socket");
  start();
  ASSERT_TRUE(pump_until(pump(), [&] { return !log.lines_with("the tray can't reach the host: ").empty(); }));
  EXPECT_NE(log.lines_with("the tray can't reach the host: ")[0].find(path.string() + " is there and isn't a socket"),
            std::string::npos);
  // The server gives up after the warning and doesn't retry: its coroutine has returned.
  EXPECT_TRUE(serving.finished());
}

}  // namespace
}  // namespace quillet::service
