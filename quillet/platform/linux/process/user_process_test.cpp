// Children started as another user: what they run with, how a failed step
// reads, and how a host that won't stop is ended.
#include "quillet/platform/linux/process/user_process.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

UserProcessSpec shell_as_self(std::string script, std::vector<int> keep = {}) {
  return {.program = "/bin/sh",
          .args = {"-c", std::move(script)},
          .env = {"PATH=/usr/bin:/bin"},
          .uid = ::geteuid(),
          .gid = ::getegid(),
          .user = "root",
          .folder = "/",
          .keep = std::move(keep)};
}

std::string read_comm(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text + "\n";
}

// Whether `pid` is the sleep program blocked in its sleep: its name is
// `sleep` and the system call it waits in is a nanosleep.
bool asleep_in_sleep(pid_t pid) {
  if (read_comm(fmt::format("/proc/{}/comm", pid)) != "sleep\n") return false;
  std::ifstream in(fmt::format("/proc/{}/syscall", pid));
  long call = -1;  // "running" while it isn't in one
  if (!(in >> call)) return false;
#ifdef SYS_nanosleep
  if (call == SYS_nanosleep) return true;
#endif
  return call == SYS_clock_nanosleep;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

TEST(UserProcessTest, TheChildRunsAsTheUserWithOnlyWhatItIsGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A descriptor not passed down must not reach the child.
  const int stray = ::eventfd(0, 0);
  const std::string n = std::to_string(out[1]);
  UserProcessSpec spec{
      .program = "/bin/sh",
      // It reports through the descriptor passed down, closes it and waits,
      // so that what it still has open can be looked at.
      .args = {"-c", "{ id -u; id -g; id -G; echo \"$PWD $HOME $QUILLET_T\"; env | sort | tr '\\n' ' '; echo; } >&" +
                         n + "; exec " + n + ">&-; exec sleep 60"},
      .env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QUILLET_T=a b"},
      .uid = 65534,
      .gid = 65534,
      .user = "nobody",
      .folder = "/tmp",
      .keep = {out[1]},
  };
  auto child = start_user_process(spec);
  ::close(out[1]);
  ::close(stray);
  ASSERT_TRUE(child) << child.error().chain_text();
  const std::string text = read_all(out[0]);
  ::close(out[0]);
  // Looked at once the sleep is asleep: from its exec until then the
  // loader holds its cache and libraries open for a moment.
  for (int i = 0; i < 1000 && !asleep_in_sleep(child->pid); ++i) std::this_thread::sleep_for(10ms);
  std::set<std::string> open;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child->pid))) {
    open.insert(e.path().filename().string());
  }
  ::kill(child->pid, SIGKILL);
  EXPECT_TRUE(wait_user_process(*child, base::system_clock(), 10s));
  EXPECT_EQ(text, "65534\n65534\n65534\n/tmp /nonexistent a b\n"
                  "HOME=/nonexistent PATH=/usr/bin:/bin PWD=/tmp QUILLET_T=a b \n");
  EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
}

TEST(UserProcessTest, AFailedStepIsNamedInTheError) {
  auto missing = start_user_process({.program = "/nonexistent/quillet",
                                     .uid = ::geteuid(),
                                     .gid = ::getegid(),
                                     .user = "root",
                                     .folder = "/"});
  ASSERT_FALSE(missing);
  const std::string chain = fmt::format("{:#}", missing.error());
  EXPECT_NE(chain.find("can't run /nonexistent/quillet: execve"), std::string::npos) << chain;
  EXPECT_NE(chain.find("(os error 2)"), std::string::npos) << chain;

  auto folder = start_user_process({.program = "/bin/true",
                                    .uid = ::geteuid(),
                                    .gid = ::getegid(),
                                    .user = "root",
                                    .folder = "/nonexistent"});
  ASSERT_FALSE(folder);
  EXPECT_NE(fmt::format("{:#}", folder.error()).find("chdir"), std::string::npos);
}

TEST(UserProcessTest, AHostIsStoppedByItsEventOrKilled) {
  base::testing::LogCapture log;
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  const std::string n = std::to_string(stop);
  {
    // Reads its stop event and ends.
    auto obeys = start_user_process(shell_as_self("head -c 8 <&" + n + " >/dev/null", {stop}));
    ASSERT_TRUE(obeys) << obeys.error().chain_text();
    stop_host_process(*obeys, stop, base::system_clock());
    EXPECT_EQ(obeys->pid, -1);
    EXPECT_TRUE(log.lines_with("didn't exit in time").empty());
  }
  {
    auto deaf = start_user_process(shell_as_self("trap '' TERM; exec sleep 60", {stop}));
    ASSERT_TRUE(deaf) << deaf.error().chain_text();
    base::ManualClock clock;
    const base::TimePoint start = clock.now();
    std::atomic<bool> done = false;
    std::thread stopper([&] {
      stop_host_process(*deaf, stop, clock);
      done = true;
    });
    base::Duration waited{};
    while (!done) {
      std::this_thread::sleep_for(30ms);
      if (log.lines_with("didn't exit in time").empty()) waited = clock.now() - start;
      clock.advance(1s);
    }
    stopper.join();
    EXPECT_GE(waited, 4s);
    EXPECT_EQ(deaf->pid, -1);
    EXPECT_EQ(log.lines_with("the host didn't exit in time, terminating it").size(), 1u);
  }
  ::close(stop);
}

}  // namespace
}  // namespace quillet::platform
