/*
 * Starts other programs, either to collect their result or to leave them running. run_program
 * spawns one with its output on a pipe, gathers the text until the pipe closes or time runs out,
 * then reaps it. start_detached forks twice, so that the program isn't this process's child, and
 * uses its pipe only to learn whether the exec worked. Both pipes are close-on-exec, which keeps
 * their descriptors out of the started program.
 */
#include "quillet/platform/linux/process/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillet::platform {
namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;

// Owns both ends. A closed end is set to -1, so that the destructor doesn't close a number that
// may have been given to another file by then.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (const int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close_end(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
};

// The pointers lead into `strings`, which must outlive them unchanged; exec finds the end of the
// arguments by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

base::Result<ProgramRun> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return base::fail("no program to run");
  Pipe out;
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe2"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 aren't close-on-exec, so 1 and 2 stay open in the program.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 2);
  std::vector<std::string> args = argv;
  auto arg_pointers = pointers(args);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::fail(base::Error::os(spawned, "posix_spawn").context(fmt::format("can't run {}", argv[0])));
  // While this process held a write end, the read below would never see the end of the output.
  out.close_end(1);

  ProgramRun run;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool late = false;
  for (;;) {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as 0 and late.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out.fd[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out.fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is read and dropped, so that the program doesn't block on a full pipe.
    // With 65000 bytes held, 536 of the next 4096 are kept.
    const std::size_t room = kOutputLimit - std::min(kOutputLimit, run.output.size());
    run.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  if (late) ::kill(pid, SIGKILL);
  int raw = 0;
  // A killed program is reaped here too, or it would stay a zombie.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (late) return base::fail("{} didn't end within {} ms", argv[0], limit.count());
  run.status = exit_status(raw);
  return run;
}

base::Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork, because allocating memory in the child of a threaded process could
  // deadlock.
  auto arg_pointers = pointers(argv);
  // The grandchild reports a failed exec here; a successful one closes it.
  Pipe report;
  if (::pipe2(report.fd, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe2"));
  const pid_t child = ::fork();
  if (child < 0) return base::fail(base::Error::last_os("fork"));
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process.
    ::setsid();
    // The first child exits at once, which orphans the grandchild; not being the session's leader,
    // it can't gain a controlling terminal by opening one.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      ::execve(arg_pointers[0], arg_pointers.data(), environ);
      const int e = errno;
      (void)!::write(report.fd[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  // The grandchild now holds the last write end: a successful exec makes the read return 0 bytes,
  // a failed one delivers its errno.
  report.close_end(1);
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }
  if (exit_status(raw) != 0) return base::fail("can't start {}: fork failed", program.string());
  int e = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.fd[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof e)) return base::fail(base::Error::os(e, "execve"));
  return {};
}

}  // namespace quillet::platform
