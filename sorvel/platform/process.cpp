/*
 * Starts child processes, follows them to their end and finds or ends running ones. spawn,
 * spawn_detached and spawn_watched go through start, which sets up descriptors, signals and folder
 * for posix_spawn; spawn_detached_in forks by hand because it runs a file it has already opened.
 * Each child needs someone to reap it: the caller through wait_exit after spawn, the Reaper's
 * thread for detached ones, and the WatchedProcess through exit_code, whose destructor passes an
 * unreaped child to the Reaper. Waiting prefers pidfds, which poll reports as readable once the
 * process has ended.
 */
#include "sorvel/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "quillet/base/thread_name.hpp"
#include "sorvel/base/text.hpp"
#include "sorvel/platform/contained_folder.hpp"

extern char** environ;

namespace sorvel::platform {
namespace {

using quillet::base::Error;
using quillet::base::fail;
using quillet::base::Result;

// Gives -1 with errno set on failure; wait_exit reads that errno, so nothing may come between the
// two.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Files the server ships as "….exe" carry no execute bit here.
void make_executable(const std::string& program) {
  if (program.find('/') == std::string::npos) return;  // found on PATH
  struct stat st {};
  // Only the owner's execute bit is added and the other mode bits are kept: 0644 becomes 0744. A
  // failure is left for the start itself to report.
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0) {
    ::chmod(program.c_str(), (st.st_mode & 07777) | S_IXUSR);
  }
}

// Frees the action list on every return path of start. Copying is off because two copies would
// destroy the same list.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The child keeps our standard output and error.
constexpr int kInheritOutput = -2;

// A negative stdin_fd gives the child /dev/null. For output_fd, -1 means /dev/null and
// kInheritOutput means no action at all, so 1 and 2 stay as they are here. The child performs the
// file actions in the order they are added, so the order below matters.
Result<pid_t> start(const std::vector<std::string>& argv, const std::string& working_dir, int stdin_fd,
                    int output_fd, bool new_session, std::span<const int> pass = {}) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  make_executable(argv[0]);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the call; posix_spawn takes char* but doesn't
  // change the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnActions actions;
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), output_fd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), output_fd, 2);
  } else if (output_fd != kInheritOutput) {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // What is passed on becomes 3, 4, …: first out of that range here, so
  // that none is overwritten before its turn.
  std::vector<UniqueFd> passed;
  for (const int fd : pass) {
    // With two descriptors to pass, the copies land at 5 or above while the targets are 3 and 4.
    // They must stay open here until the child has been started, which is why `passed` owns them.
    passed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(3 + pass.size())));
    if (!passed.back()) return fail(Error::last_os("fcntl").context("can't pass a descriptor on"));
    // The vector has already grown, so the first copy goes to 2 + 1 = 3. dup2 leaves the target
    // without close-on-exec, so it survives the exec.
    posix_spawn_file_actions_adddup2(actions.get(), passed.back().get(), static_cast<int>(2 + passed.size()));
  }
  // Nothing else of ours leaks into the child: no lock, socket or log file.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), static_cast<int>(3 + pass.size()));
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());

  SpawnAttr attr;
  // A blocked mask and ignored signals would survive the exec, so the child starts with nothing
  // blocked and with SIGPIPE and SIGCHLD at their defaults.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr.get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  pid_t pid = -1;
  // The same test as in make_executable: a name without a slash is searched for on PATH, anything
  // else is taken as a path.
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)
                     : posix_spawn(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return fail(Error::os(rc, "posix_spawn").context("can't start " + argv[0]));
  return pid;
}

// Waits for detached children on one thread of the layer's own, so that
// none stays a zombie; it lives as long as the process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: children may outlive static destruction
    return *reaper;
  }

  // Takes over the reaping of a child nobody has waited for yet. The entry goes in before the
  // wake-up, because run() polls a list it built earlier, without a timeout, and would otherwise
  // not see the new pidfd until something else ended.
  void watch(pid_t pid) {
    const int fd = pidfd_open(pid);
    if (fd < 0) {
      // Without a pidfd (an old kernel) the child is reaped by a blocking
      // wait of its own.
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      watched_[fd] = pid;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // The thread starts in the body, when all members it uses are already initialised.
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    quillet::base::set_thread_name("sorvel-reaper");
    for (;;) {
      // The list is rebuilt on each pass with the wake-up descriptor at index 0, so that poll can
      // run without holding the mutex.
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, pid] : watched_) fds.push_back({fd, POLLIN, 0});
      }
      // An interrupted poll leaves nothing to look at; the next pass starts afresh.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      // Reading sets the counter back to zero; left unread, it would make every later poll return
      // at once. Several wake-ups may collapse into one, which is enough since the whole map is
      // read again.
      if (fds[0].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        pid_t pid;
        {
          // The entry goes before the descriptor is closed. The other way round, watch() could be
          // given the same number for a new child, and the erase would then drop that child.
          std::lock_guard lock(mutex_);
          pid = watched_[fds[i].fd];
          watched_.erase(fds[i].fd);
        }
        ::waitpid(pid, nullptr, WNOHANG);
        ::close(fds[i].fd);
      }
    }
  }

  int wake_;
  std::mutex mutex_;
  std::map<int, pid_t> watched_;  // guarded by mutex_: pidfd → child
};

// A path that can't be resolved, such as one that doesn't exist, comes back as given.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Child child;
  // These are the child's ends, closed here on return. If our copy of the output's write end
  // stayed open, reading the output would never reach its end.
  UniqueFd child_stdin, child_output;
  if (options.pipe_stdin) {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the child's own
    // copies on 0, 1 and 2 come from dup2, which clears the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os("pipe"));
    child_stdin.reset(fds[0]);
    child.stdin_fd.reset(fds[1]);
  }
  if (options.pipe_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os("pipe"));
    child.output_fd.reset(fds[0]);
    child_output.reset(fds[1]);
  }
  child.pid = QUILLET_TRY(start(argv, options.working_dir, child_stdin.get(), child_output.get(), false));
  return child;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const std::string& working_dir,
                             bool inherit_output) {
  // The Reaper discards the exit status, and once it has reaped the child the returned number may
  // be given to another process.
  const pid_t pid = QUILLET_TRY(start(argv, working_dir, -1, inherit_output ? kInheritOutput : -1, true));
  Reaper::instance().watch(pid);
  return pid;
}

Result<pid_t> spawn_detached_in(const ContainedFolder& folder, std::string_view relative,
                                const std::vector<std::string>& args) {
  const std::string rel(relative);
  const auto slash = rel.rfind('/');
  UniqueFd program = QUILLET_TRY(folder.open_file(rel, O_RDONLY), "can't start {}", rel);
  struct stat st {};
  // Checks the opened file rather than its name, so what is checked is what runs. A folder or
  // device gets the error an exec would give.
  if (::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Error::os(EACCES, "exec").context("can't start " + rel));
  }
  if ((st.st_mode & S_IXUSR) == 0) (void)::fchmod(program.get(), (st.st_mode & 07777) | S_IXUSR);
  // A script's interpreter reads it through the descriptor, which must then
  // stay open across the exec.
  char head[2] = {};
  // Reading at offset 0 leaves the file position alone for the interpreter. A file shorter than
  // two bytes is no script.
  const bool script = ::pread(program.get(), head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  // For "bin/tool" this opens "bin"; a program without a slash in its path gets the empty name.
  UniqueFd dir = QUILLET_TRY(folder.open_file(slash == std::string::npos ? "" : rel.substr(0, slash),
                                              O_RDONLY | O_DIRECTORY),
                             "can't start {}", rel);
  // Used for argv[0] and error text only; the program is run through its descriptor.
  const std::string shown = folder.root() + rel;
  std::vector<std::string> argv{shown};
  argv.insert(argv.end(), args.begin(), args.end());
  // Built before the fork: allocating memory in the child could block for good on a lock that
  // another thread held at that moment.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Tells a failed exec from a successful one. Success closes the child's write end through
  // close-on-exec and the parent reads nothing; failure sends the errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::last_os("pipe"));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::last_os("fork").context("can't start " + rel));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    int err = 0;
    if (::fchdir(dir.get()) != 0) err = errno;
    // Nothing of ours reaches the program: every other descriptor closes
    // with the exec.
    if (err == 0) {
      ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
      // Has to follow close_range, which has just set close-on-exec on every descriptor from 3 up,
      // this one included.
      if (script) ::fcntl(program.get(), F_SETFD, 0);
      ::syscall(SYS_execveat, program.get(), "", cargs.data(), environ, AT_EMPTY_PATH);
      // Reached only when the exec failed, as a successful one doesn't return.
      err = errno;
    }
    (void)!::write(report_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  // While the parent held its own write end, the read below would wait forever after a successful
  // exec.
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child never became the program and is about to exit, so it is reaped
  // here and not given to the Reaper.
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return fail(Error::os(err, "execveat").context("can't start " + shown));
  }
  Reaper::instance().watch(pid);
  return pid;
}

// The source is left with pid -1, so its destructor hands nothing to the Reaper.
WatchedProcess::WatchedProcess(WatchedProcess&& o) noexcept
    : pid(std::exchange(o.pid, -1)), pidfd(std::move(o.pidfd)), code(o.code) {}

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& o) noexcept {
  if (this != &o) {
    // Whatever this object held moves into `gone`, whose destructor leaves a child not yet reaped
    // to the Reaper before the fields are overwritten.
    WatchedProcess gone(std::move(*this));
    pid = std::exchange(o.pid, -1);
    pidfd = std::move(o.pidfd);
    code = o.code;
  }
  return *this;
}

WatchedProcess::~WatchedProcess() {
  // Also covers a child that has ended but was never asked for its exit code. Once `code` is set,
  // the number is no longer ours to wait for.
  if (pid > 0 && !code) Reaper::instance().watch(pid);
}

Result<WatchedProcess> spawn_watched(const std::vector<std::string>& argv, const std::string& working_dir,
                                     std::span<const int> pass) {
  WatchedProcess p;
  p.pid = QUILLET_TRY(start(argv, working_dir, -1, -1, true, pass));
  // Its owner reaps it, so the number can't be reused while the pidfd lives.
  p.pidfd.reset(pidfd_open(p.pid));
  return p;
}

namespace {

// Whether a child of ours that has no pidfd has ended, leaving it to be reaped.
bool child_ended(pid_t pid) {
  // Zeroed because waitid succeeds under WNOHANG for a child still running too; si_pid then stays
  // 0 and the comparison at the end gives false.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not ours to wait for any more: gone
  }
  return info.si_pid == pid;
}

// A bound of zero makes a single check. Nothing is reaped, so exit_code can still collect the
// status afterwards.
bool ended_within(const WatchedProcess& p, std::chrono::milliseconds bound) {
  if (p.code) return true;
  if (!p.pidfd) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!child_ended(p.pid)) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  pollfd pfd{p.pidfd.get(), POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on zero, and held at zero or
    // more because a negative timeout would make poll wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    const int r = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

void signal_process(const WatchedProcess& p, int sig) {
  if (p.code) return;  // reaped: its number may be another's now
  if (p.pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, p.pidfd.get(), sig, nullptr, 0);
  } else if (p.pid > 0) {
    (void)::kill(p.pid, sig);
  }
}

}  // namespace

bool has_ended(const WatchedProcess& process) { return ended_within(process, std::chrono::milliseconds(0)); }

std::optional<int> exit_code(WatchedProcess& process) {
  // An object that holds no child has pid -1 and gives its empty code.
  if (process.code || process.pid <= 0) return process.code;
  siginfo_t info{};
  int r;
  bool by_pidfd = static_cast<bool>(process.pidfd);
  for (;;) {
    r = by_pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(process.pidfd.get()), &info, WEXITED | WNOHANG)
                 : ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG);
    if (r == 0 || errno != EINTR) {
      // A kernel with pidfds that can't wait on them yet: by its number,
      // which can't be reused while it is ours to reap.
      if (r == 0 || errno != EINVAL || !by_pidfd) break;
      by_pidfd = false;
    }
  }
  // Stored like a real result, so later calls return it without waiting again.
  if (r != 0) {
    process.code = -1;  // reaped elsewhere
  } else if (info.si_pid == 0) {
    return std::nullopt;
  } else if (info.si_code == CLD_EXITED) {
    process.code = info.si_status;
  } else {
    // Ended by a signal, whose number is in si_status: SIGKILL, 9, gives 137.
    process.code = 128 + info.si_status;
  }
  return process.code;
}

// May take up to twice `bound`. The child is not reaped here; that is left to exit_code or to the
// destructor.
bool end_process(const WatchedProcess& process, std::chrono::milliseconds bound) {
  if (has_ended(process)) return true;
  signal_process(process, SIGTERM);
  if (ended_within(process, bound)) return true;
  signal_process(process, SIGKILL);
  return ended_within(process, bound);
}

Result<void> kill_now(pid_t pid) {
  // kill gives 0 and negative numbers a wider meaning: 0 is our own process group and -1 every
  // process we may signal.
  if (pid <= 0) return fail("no process {}", pid);
  if (::kill(pid, SIGKILL) != 0) return fail(Error::last_os("kill").context(fmt::format("can't end process {}", pid)));
  return {};
}

Result<std::optional<int>> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  UniqueFd fd(pidfd_open(pid));
  if (!fd) {
    if (errno == ESRCH) return std::optional<int>(-1);  // already gone
    return fail(Error::last_os("pidfd_open").context(fmt::format("can't watch process {}", pid)));
  }
  pollfd p{fd.get(), POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return fail(Error::last_os("poll"));
  }
  int status = 0;
  // The pidfd was readable, so the process has ended and this needn't block. It also reaps the
  // child, so the exit code can be had only once.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::optional<int>(-1);  // not our child
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(-1);
}

std::vector<pid_t> find_processes(const std::string& file_name, const std::string& full_path) {
  std::vector<pid_t> found;
  const std::string wanted = full_path.empty() ? std::string() : canonical(full_path);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only entries made up wholly of digits are processes; names like "self" or "meminfo" drop out
    // here.
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    char buf[PATH_MAX];
    // readlink adds no terminating NUL, hence the string built from its length; a result that
    // fills the buffer may have been cut off.
    const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;  // not ours to see, or a kernel thread
    const std::string exe(buf, static_cast<std::size_t>(n));
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the name.
    const std::string name = exe.substr(exe.rfind('/') + 1);
    if (!base::EqualsIgnoringCase(name, file_name)) continue;
    if (!wanted.empty() && exe != wanted) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

Result<void> open_url(const std::string& url) {
  // The link is one argument of its own and passes through no shell. Success means that xdg-open
  // was started, not that a page was shown.
  QUILLET_TRY(spawn_detached({"xdg-open", url}), "can't open a link");
  return {};
}

}  // namespace sorvel::platform
