// The installers' quit on real processes: copies of a small program stand
// for the program's other processes, each with a runtime folder of its own,
// and the test's listeners for their desktops.
#include "quillet/app/service/quit_event.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "quillet/app/config/test_support.hpp"
#include "quillet/app/service/testing/line_peer.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

// A running copy of `sleep` at `program`, with its runtime folder.
class Copy {
 public:
  // Returns right after the fork, when the child may still be the test program; programs_running()
  // waits for the exec.
  Copy(const std::filesystem::path& program, const std::filesystem::path& runtime) {
    std::filesystem::create_directories(program.parent_path());
    // Two copies may share one program file, and copy_file fails on a file that is already there.
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::create_directories(runtime / "quillet");
    // The child's whole environment. The scan reads it from the process to find the runtime
    // folder, and so the quit socket.
    const std::string env = "XDG_RUNTIME_DIR=" + runtime.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      char* const argv[] = {const_cast<char*>("copy"), const_cast<char*>("600"), nullptr};
      char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp);
      ::_exit(127);
    }
  }
  ~Copy() { end(); }
  void end() {
    // After a failed fork or an earlier end() the pid is -1, and kill(-1) would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the pid may be given to another process; this keeps the destructor from killing
    // it after an explicit end().
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class QuitEventTest : public base::testing::IoTest {
 protected:
  QuitEventTest() {
    // Starts from the real scan, so /proc and the lookup of quit sockets are the real ones; the
    // program, the sessions and the clock are replaced below.
    scan = process_scan().value();
    scan.program = program;
    scan.session_of = [this](pid_t pid) -> base::Result<std::string> {
      if (pid == ::getpid()) return std::string("c2");
      if (auto found = sessions.find(pid); found != sessions.end()) return found->second;
      // A process that a test hasn't put into `sessions` has no session, and the signal passes it
      // over.
      return base::fail("org.freedesktop.login1.NoSessionForPID");
    };
    scan.clock = &clock;
  }
  testing::Pump pump() {
    return [this] { settle(); };
  }
  // Waits until the copies have become the program, past their fork.
  bool programs_running(std::size_t n) {
    // Until its exec a child's "exe" link names the test program, so it isn't among the processes
    // found.
    return pump_until(pump(), [&] { return program_processes(scan).size() == n; });
  }

  // Declared before `program`, whose initializer uses it.
  config::testing::ScratchDir dir;
  // A name of its own: other copies of the program may run on this machine.
  std::filesystem::path program = dir.path() / "a" / fmt::format("qcopy-{}", ::getpid());
  std::map<pid_t, std::string> sessions;
  ProcessScan scan;
};

TEST_F(QuitEventTest, OnlyCopiesOfThisFileCount) {
  Copy here(program, dir.path() / "run-a");
  // The same file name in another folder: found by the scan, but not as our file.
  Copy elsewhere(dir.path() / "b" / program.filename(), dir.path() / "run-b");
  ASSERT_TRUE(programs_running(2));
  std::map<pid_t, std::optional<bool>> found;
  for (const auto& p : program_processes(scan)) found[p.pid] = p.same_file;
  EXPECT_EQ(found, (std::map<pid_t, std::optional<bool>>{{here.pid(), true}, {elsewhere.pid(), false}}));
}

TEST_F(QuitEventTest, TheSignalReachesTheDesktopOfThisSessionOnly) {
  base::testing::LogCapture log;
  Copy mine(program, dir.path() / "run-a");
  Copy other_session(program, dir.path() / "run-c");
  sessions = {{mine.pid(), "c2"}, {other_session.pid(), "c1"}};
  ASSERT_TRUE(programs_running(2));
  int quits_mine = 0, quits_other = 0;
  base::TaskHandle a = base::spawn(
      ex(), wait_installer_quit(quit_socket_path(dir.path() / "run-a" / "quillet", "c2"), [&] { ++quits_mine; }));
  // This socket is named for "c2" although its process is in "c1". The signal builds paths with
  // its own session, so if it skipped the session check it would connect here and the count would
  // show it.
  base::TaskHandle c = base::spawn(
      ex(), wait_installer_quit(quit_socket_path(dir.path() / "run-c" / "quillet", "c2"), [&] { ++quits_other; }));
  // Lets both listeners open their sockets first; a connection made before that would reach
  // nobody.
  settle();

  signal_quit_event(scan);
  ASSERT_TRUE(pump_until(pump(), [&] { return quits_mine == 1; }));
  EXPECT_TRUE(a.finished());
  EXPECT_EQ(log.lines_with("the installer asked Quillet to quit").size(), 1u);
  // Gives a wrongly made connection time to be accepted before the zero is checked.
  for (int i = 0; i < 100; ++i) settle();
  EXPECT_EQ(quits_other, 0);
}

TEST_F(QuitEventTest, TheListenerHearsOnlyItsUserAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const auto path = quit_socket_path(dir.path(), "c2");
  int quits = 0;
  base::TaskHandle listening = base::spawn(ex(), wait_installer_quit(path, [&] { ++quits; }));
  ASSERT_TRUE(pump_until(pump(), [&] { return std::filesystem::exists(path); }));
  // Opened to others by the test, so that the listener's own check decides.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id has changed, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
  }
  int status = -1;
  // WNOHANG returns 0 while the child runs, so the loop goes on pumping the listener instead of
  // blocking in waitpid.
  ASSERT_TRUE(pump_until(pump(), [&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  // The kernel completes a connect before the listener has looked at the peer. Status 0 therefore
  // shows that the stranger did get through to the socket, and that the credentials check dropped
  // it.
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: couldn't connect, 2: couldn't become 65534";
  for (int i = 0; i < 100; ++i) settle();
  EXPECT_EQ(quits, 0);
  // A refused peer must not end the listener: it is still waiting, and the connection from this
  // process's own user then makes it quit.
  EXPECT_FALSE(listening.finished());
  auto mine = platform::connect_local(path);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(pump_until(pump(), [&] { return quits == 1; }));
}

TEST_F(QuitEventTest, TheWaitEndsWhenTheCopiesHaveGoneOrWarnsAfter8s) {
  base::testing::LogCapture log;
  Copy other_session(program, dir.path() / "run-c");
  ASSERT_TRUE(programs_running(1));
  // On a thread of its own, since the wait blocks in the test clock's sleep until this thread
  // advances it.
  auto waiting = std::async(std::launch::async, [&] { wait_other_processes_exit(scan, false); });
  int steps = 0;
  // The bound on the steps ends the loop even if the wait never gives up.
  while (waiting.wait_for(1ms) != std::future_status::ready && steps < 100) {
    // Advances only when the other thread is asleep, so that a step stands for one sleep of 200
    // ms.
    if (clock.sleepers() == 0) continue;
    clock.advance(200ms);
    ++steps;
  }
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // 8 s / 200 ms = 40 sleeps. The scan after the last one finds the deadline reached and warns
  // instead of sleeping again.
  EXPECT_EQ(steps, 40);
  EXPECT_EQ(log.lines_with("1, other Quillet process(es) are still running").size(), 1u);

  // Kills and reaps the copy, so its /proc entry is gone before the next scan.
  other_session.end();
  auto at_once = std::async(std::launch::async, [&] { wait_other_processes_exit(scan, true); });
  // Nobody advances the clock now, so the wait can be ready only if its first scan found nothing
  // and it didn't sleep.
  EXPECT_EQ(at_once.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace quillet::service
