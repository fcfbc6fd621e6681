/*
 * Checks live_children against a real sleep process, which must be found without a name and by a
 * prefix of its name, and must be gone from the list once killed, though not yet reaped.
 */
#include "quillet/platform/linux/process/child_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

extern char** environ;

namespace quillet::platform {
namespace {

pid_t start_sleep(const char* seconds) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", seconds, nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

bool listed(pid_t pid, std::string_view name = {}) {
  const auto children = live_children(name);
  return std::ranges::find(children, pid) != children.end();
}

TEST(ChildProcesses, ARunningChildCountsByItsNameAndOneThatEndedDoesNotBeforeItIsReaped) {
  const pid_t child = start_sleep("30");
  // Stops unless there is a real pid: kill with 0 would signal the test's whole process group.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(listed(child));
  EXPECT_TRUE(listed(child, "sle"));
  EXPECT_FALSE(listed(child, "WebKit"));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  // Waiting makes sure that the kill has taken effect, and WNOWAIT keeps the zombie in /proc for
  // the check below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(listed(child));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quillet::platform
