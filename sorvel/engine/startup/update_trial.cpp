/*
 * Splits a start in two when a build is on trial: the forked child carries on as the program with
 * the write end of a pipe, while the parent stays behind and watches the read end. One byte sent
 * through Report, the pipe closing, or the bound running out tells the watcher how the start went.
 * It then either drops the old copy and the trial record, or renames the old copy back over the
 * program and executes it in its own process. Two small files in the program's folder carry this
 * state from one start to the next.
 */
#include "sorvel/engine/startup/update_trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTagTrial = "SelfUpdate";
constexpr std::size_t kTrialRecordLimit = 512;
// How long a start that closed its pipe unsaid may take to end.
constexpr std::chrono::milliseconds kExitBound{5000};

std::string program_folder(const std::string& path) {
  // The slash is kept because record names are appended directly: "/opt/app/run" gives
  // "/opt/app/", and a bare "run" gives "./".
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// A small record, never written through a link planted at its name.
void write_small_record(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  (void)platform::write_new_file(path, text);
}

std::string read_small_record(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  char buf[kTrialRecordLimit];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  // A read that fills all 512 bytes may have been cut short, so it counts as no record; the
  // longest accepted is 511 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Follows the shell's convention for signals: a start ended by SIGKILL (9) yields 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int wait_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exit_code_of(status);
}

// How a watched start ended its word: a report, the end of its process (the
// pipe closed unsaid), or nothing before the bound.
enum class Said { kUp, kGaveWay, kEnded, kNothing };

// Waits for the child that closed its end of the pipe: it is exiting. Ends
// it after `bound` all the same.
int reap_exiting(pid_t child, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return exit_code_of(status);
    if (r < 0 && errno != EINTR) return 1;
    // Checked after the waitpid above, so even a bound of zero gives one look, and a child that is
    // already dead keeps its own exit code.
    if (std::chrono::steady_clock::now() >= give_up) break;
    ::usleep(10000);
  }
  (void)::kill(child, SIGKILL);
  return wait_child(child);
}

Said await_report(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Worked out anew on each pass, so interruptions don't stretch the bound. Rounded up, since
    // 0.4 ms cut to 0 would end the wait early, and held at 0 or more because poll takes a
    // negative timeout as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r == 0) return Said::kNothing;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Said::kNothing;
    }
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // poll also wakes when the last write end closes; the read then returns 0, which is how a
    // start that died without a word is noticed.
    if (n == 0) return Said::kEnded;
    if (n != 1) return Said::kNothing;
    if (c == static_cast<char>(TrialReport::kUp)) return Said::kUp;
    if (c == static_cast<char>(TrialReport::kGaveWay)) return Said::kGaveWay;
    return Said::kNothing;
  }
}

// The watcher's half: the start's exit code, or no return when the
// previous build was put back and now runs in this process.
int Watch(pid_t child, platform::UniqueFd report, const std::string& exePath) {
  const std::string folder = program_folder(exePath);
  const std::string trial = folder + std::string(kTrialRecordName);
  const std::string old = exePath + ".old";
  base::LauncherLog log(folder, quillet::base::system_clock());
  const auto said = await_report(report.get(), kTrialStartBound);
  // The old copy goes before the record: if things stop in between, the next start finds a record
  // with nothing to put back and clears it.
  if (said == Said::kUp) {
    ::unlink(old.c_str());
    ::unlink(trial.c_str());
    log.OpenLog();
    log.Write("INFO", kTagTrial, "new build came up, previous build removed");
    return wait_child(child);
  }
  // Record and old copy both stay, so this start settles nothing and the trial is still open.
  if (said == Said::kGaveWay) return wait_child(child);
  // Ended before its window was up, or hung there: ended now.
  const int code = reap_exiting(child, said == Said::kEnded ? kExitBound : std::chrono::milliseconds(0));
  log.OpenLog();
  // Read before the record is unlinked below, as the refusal needs this ETag.
  const std::string etag = read_small_record(trial);
  // The rename also removes the refused build by taking its name. When it fails, the trial record
  // is left in place.
  if (::rename(old.c_str(), exePath.c_str()) != 0) {
    log.Write("ERROR", kTagTrial,
              fmt::format("new build did not come up (exit {}), previous build could not be put back err={}", code,
                          errno));
    return code;
  }
  ::unlink(trial.c_str());
  if (!etag.empty()) RecordRefusedBuild(folder, etag, std::chrono::system_clock::now());
  log.Write("ERROR", kTagTrial, fmt::format("new build did not come up (exit {}), previous build put back and started", code));
  // execv comes back only on failure. On success the previous build keeps this process id, so
  // whoever waits for the program still waits for the right process.
  char* argv[] = {const_cast<char*>(exePath.c_str()), nullptr};
  ::execv(exePath.c_str(), argv);
  log.Write("ERROR", kTagTrial, fmt::format("previous build could not be started err={}", errno));
  return code;
}

}  // namespace

void WriteTrialRecord(const std::string& folder, std::string_view etag) {
  write_small_record(folder + std::string(kTrialRecordName), etag);
}

void RecordRefusedBuild(const std::string& folder, std::string_view etag, quillet::base::SystemTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // For example "abc 1700000000"; RefusedUntil splits the text at the first space.
  write_small_record(folder + std::string(kRefusedRecordName), fmt::format("{} {}\n", etag, seconds));
}

std::optional<quillet::base::SystemTime> RefusedUntil(const std::string& folder, std::string_view etag,
                                                      quillet::base::SystemTime now) {
  const std::string text = read_small_record(folder + std::string(kRefusedRecordName));
  const auto space = text.find(' ');
  if (etag.empty() || space == std::string::npos || std::string_view(text).substr(0, space) != etag) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  const char* first = text.data() + space + 1;
  const char* last = text.data() + text.size();
  if (std::from_chars(first, last, seconds).ec != std::errc()) return std::nullopt;
  const quillet::base::SystemTime refused{std::chrono::seconds(seconds)};
  // A build refused at 1700000000 is held back until 1700086400, and from that very second it is
  // free again.
  const auto until = refused + kRefusedFor;
  // A record far ahead of now (a clock set back) holds nothing back.
  if (now >= until || refused > now + kRefusedFor) return std::nullopt;
  return until;
}

void Report(const platform::UniqueFd& watcher, TrialReport report) {
  // Outside a trial the descriptor is invalid, so callers can report without asking first. The
  // watcher reads a single byte: the first report decides.
  if (!watcher) return;
  const char c = static_cast<char>(report);
  (void)!::write(watcher.get(), &c, 1);
}

TrialStart WatchTrialStart(const std::string& exePath) {
  if (exePath.empty()) return {};
  const std::string trial = program_folder(exePath) + std::string(kTrialRecordName);
  if (!platform::path_exists(trial)) return {};
  if (!platform::path_exists(exePath + ".old")) {
    ::unlink(trial.c_str());  // nothing to put back
    return {};
  }
  int fds[2];
  // Close-on-exec matters here: a program launched by the watched half would otherwise inherit the
  // write end and keep the pipe open after that half had died.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  // fork copies only the calling thread, so this has to run before the program starts others. If
  // it fails, the start simply goes on unwatched.
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) return {std::move(write_end), std::nullopt};
  // The parent's own write end must go before it watches, or the read would never see the pipe
  // close and a crash would look like a hang until the bound ran out.
  write_end.reset();
  return {{}, Watch(child, std::move(read_end), exePath)};
}

}  // namespace sorvel::engine
