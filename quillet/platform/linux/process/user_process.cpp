/*
 * Starts a program as another user and later waits for it or stops it. start_user_process()
 * prepares what the child needs, clones it and reads a pipe that a successful exec closes: end of
 * file means that the program took over, while a report names the step that failed. The child
 * comes back with a pidfd, which wait_user_process() polls before it reaps the child. A pid of -1
 * marks a child already reaped, so waiting for it again returns at once.
 */
#include "quillet/platform/linux/process/user_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "quillet/base/log.hpp"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

const base::log::Target kServiceLog{"quillet_lib::winsvc::service"};

// The child's failed step, as it reports it through the pipe.
enum class Step : std::int32_t { initgroups = 1, setgid, setuid, chdir, close_range, execve };

const char* step_name(Step s) {
  switch (s) {
    case Step::initgroups: return "initgroups";
    case Step::setgid: return "setgid";
    case Step::setuid: return "setuid";
    case Step::chdir: return "chdir";
    case Step::close_range: return "close_range";
    case Step::execve: return "execve";
  }
  return "start";
}

// Sent as raw bytes between two copies of the same program. Its 8 bytes fit in one atomic pipe
// write.
struct Report {
  Step step;
  std::int32_t error;
};

// Everything the child uses, prepared before the clone: the child may not
// allocate (another thread of the parent may have held the allocator's lock).
struct Prepared {
  std::vector<std::string> argv_text;
  // Points into argv_text, which must not change once these pointers are taken.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  std::vector<int> keep;    // above 2
  std::vector<int> spared;  // those and the report pipe, sorted
};

[[noreturn]] void child_fails(int report_fd, Step step) {
  const Report r{step, errno};
  (void)!::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

// Closes every descriptor above 2 but `spared` (sorted).
bool close_others(const std::vector<int>& spared) {
  // With 5 and 9 spared this closes 3 to 4, 6 to 8, and 10 upwards. The order matters because
  // `from` only moves forward, and neighbouring descriptors leave an empty range that is skipped.
  unsigned from = 3;
  for (int fd : spared) {
    const auto u = static_cast<unsigned>(fd);
    if (u > from && ::syscall(SYS_close_range, from, u - 1, 0) != 0) return false;
    from = u + 1;
  }
  return ::syscall(SYS_close_range, from, UINT_MAX, 0) == 0;
}

[[noreturn]] void run_child(const UserProcessSpec& spec, Prepared& p, int report_fd) {
  // The parent's blocked signals would otherwise reach the program blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The groups come first and the user last, since setuid gives up the privilege that the other
  // two need. The folder is entered after that, with the new user's rights.
  if (::setgroups(p.groups.size(), p.groups.data()) != 0) child_fails(report_fd, Step::initgroups);
  if (::setgid(spec.gid) != 0) child_fails(report_fd, Step::setgid);
  if (::setuid(spec.uid) != 0) child_fails(report_fd, Step::setuid);
  if (::chdir(spec.folder.c_str()) != 0) child_fails(report_fd, Step::chdir);
  for (int fd : p.keep) {
    // Clears close-on-exec. The report pipe keeps its flag, because its closing at the exec is
    // what tells the parent of success.
    if (::fcntl(fd, F_SETFD, 0) != 0) child_fails(report_fd, Step::close_range);
  }
  if (!close_others(p.spared)) child_fails(report_fd, Step::close_range);
  ::execve(spec.program.c_str(), p.argv.data(), p.envp.data());
  child_fails(report_fd, Step::execve);
}

base::Result<std::vector<gid_t>> groups_of(const UserProcessSpec& spec) {
  int n = 32;
  for (int tries = 0; tries < 4; ++tries) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int asked = n;
    if (::getgrouplist(spec.user.c_str(), spec.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    // A call that fails normally leaves the needed count in n. If it didn't grow, the size is
    // doubled instead: 32, 64, 128, 256 over the four tries.
    if (n <= asked) n = asked * 2;
  }
  return base::fail(base::Error(fmt::format("can't list the groups of {}", spec.user)).context("initgroups"));
}

// Waits until the pidfd is readable or `until` passes on `clock`; polls in
// short real slices so that a manual clock's time is seen.
bool wait_pidfd(int pidfd, base::Clock& clock, base::TimePoint until) {
  for (;;) {
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, 20);
    // Looked at before the time, so a child that has already ended is seen even with a limit of
    // zero.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (clock.now() >= until) return false;
  }
}

}  // namespace

base::Result<UserProcess> start_user_process(const UserProcessSpec& spec) {
  Prepared p;
  // Listed in the parent because the lookup may allocate and read the user databases, which the
  // child must not do.
  auto groups = groups_of(spec);
  if (!groups) return std::unexpected(std::move(groups).error());
  p.groups = std::move(*groups);
  p.argv_text.push_back(spec.program.string());
  p.argv_text.insert(p.argv_text.end(), spec.args.begin(), spec.args.end());
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  // execve takes pointers to writable text, so the environment is copied. The copy has to live
  // until the clone.
  std::vector<std::string> env = spec.env;
  for (auto& e : env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  for (int fd : spec.keep) {
    if (fd > 2) p.keep.push_back(fd);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe2"));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  p.spared = p.keep;
  // Spared as well, so that a failing execve can still be reported after the other descriptors are
  // closed.
  p.spared.push_back(report[1]);
  std::sort(p.spared.begin(), p.spared.end());
  p.spared.erase(std::unique(p.spared.begin(), p.spared.end()), p.spared.end());

  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return base::fail(base::Error::last_os("clone3"));
  if (pid == 0) run_child(spec, p, report_write.get());

  UserProcess child{static_cast<pid_t>(pid), UniqueFd(pidfd)};
  // The parent's own write end must go first, or the read below would never see the end of the
  // pipe.
  report_write.reset();
  Report r{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;
  // The child failed before its program ran and has exited.
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (n != static_cast<ssize_t>(sizeof r)) return base::fail("the child's start report was cut short");
  return base::fail(base::Error::os(r.error, step_name(r.step)).context(fmt::format("can't run {}", spec.program.string())));
}

bool wait_user_process(UserProcess& p, base::Clock& clock, base::Duration limit) {
  if (p.pid < 0) return true;
  if (!wait_pidfd(p.pidfd.get(), clock, clock.now() + limit)) return false;
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(p.pidfd.get()), &info, WEXITED | WNOHANG);
  p.pid = -1;
  return true;
}

void stop_host_process(UserProcess& p, int stop_event, base::Clock& clock) {
  // A negative descriptor means that there is no event to write; the host still gets its 5 s
  // before it is killed.
  if (stop_event >= 0) (void)::eventfd_write(stop_event, 1);
  if (wait_user_process(p, clock, 5s)) return;
  QLOG_WARN(kServiceLog, "the host didn't exit in time, terminating it");
  (void)::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
  (void)wait_user_process(p, clock, 2s);
}

}  // namespace quillet::platform
