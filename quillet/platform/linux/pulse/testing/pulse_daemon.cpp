/*
 * Drives PulseAudio's command-line programs as child processes: the daemon itself, pactl for
 * commands, parecord for capture and pacat for playback. start() makes a temporary folder,
 * launches the daemon on a socket inside it and polls until it answers. Each child gets its
 * variables from environment(), which leads it to that socket. pactl() and record() read a child's
 * output through a pipe and reap it before returning, while play() hands the child and its pipe to
 * a TonePlayer, whose thread feeds it until destroyed.
 */
#include "quillet/platform/linux/pulse/testing/pulse_daemon.hpp"

#include "quillet/base/testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

extern char** environ;

namespace quillet::platform::pulse::testing {
namespace {

using namespace std::chrono_literals;

// The result points into the strings' own storage, so `strings` must outlive it unchanged. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts `argv` with `env`; stdin from `in` (or /dev/null), stdout to `out`
// (or /dev/null), stderr to /dev/null.
base::Result<pid_t> spawn(std::vector<std::string> argv, std::vector<std::string> env, int in = -1, int out = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers' pipes are close-on-exec; the copy dup2 makes is not, so the child keeps just the
  // end it needs, as its stdin or stdout.
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number instead of setting errno.
  if (spawned != 0) return base::fail(base::Error::os(spawned, "start " + argv[0]));
  return pid;
}

}  // namespace

TonePlayer::TonePlayer(pid_t pid, int pipe, double frequency, double dbfs) : pid_(pid), pipe_(pipe) {
  // One second of the tone, written again and again; pacat takes it as fast
  // as the sink plays.
  std::vector<float> second(2 * 48000);
  // Decibels to a peak: -12 dBFS gives 10^(-0.6), about 0.251 of full scale.
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  for (std::size_t i = 0; i < 48000; ++i) {
    // The repeats join without a jump when `frequency` is a whole number of hertz: 440 fits 440
    // full cycles into the buffer, 440.5 would end half a cycle off.
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 48000));
    second[2 * i] = second[2 * i + 1] = v;
  }
  writer_ = std::thread([this, second = std::move(second)] {
    while (!stop_.load()) {
      const auto* p = reinterpret_cast<const char*>(second.data());
      std::size_t left = second.size() * sizeof(float);
      // A pipe may take part of a write, so the rest is offered again from where it stopped.
      while (left > 0 && !stop_.load()) {
        const ssize_t n = ::write(pipe_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  });
}

TonePlayer::~TonePlayer() {
  stop_.store(true);
  base::testing::end_child(pid_);  // a write still waiting fails once pacat has gone
  // Joined before the pipe is closed, or the thread could write to a descriptor number already
  // reused.
  writer_.join();
  ::close(pipe_);
}

PulseDaemon::PulseDaemon(pid_t pid, std::string folder)
    : pid_(pid), folder_(std::move(folder)), server_("unix:" + folder_ + "/native") {}

PulseDaemon::~PulseDaemon() {
  // Still 0 when the daemon couldn't be started; then there is only the folder to remove.
  if (pid_ > 0) base::testing::end_child(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PulseDaemon::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    // Dropped so that the caller's own sound settings don't reach the children and the entries
    // added below have no duplicates.
    if (v.starts_with("PULSE_") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("XDG_RUNTIME_DIR=" + folder_);
  env.push_back("HOME=" + folder_ + "/home");
  env.push_back("PULSE_SERVER=" + server_);
  env.push_back("PULSE_CLIENTCONFIG=" + folder_ + "/client.conf");
  return env;
}

void PulseDaemon::use_in_this_process() const {
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (folder_ + "/client.conf").c_str(), 1);
}

base::Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start(std::vector<std::string> options) {
  ::signal(SIGPIPE, SIG_IGN);  // tone players write to pacat's pipe
  std::string folder = "/tmp/quillet-pulse-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return base::fail(base::Error::last_os("mkdtemp"));
  ::mkdir((folder + "/home").c_str(), 0700);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client reads it.
  std::ofstream(folder + "/client.conf") << "autospawn = no\n";
  // Owns the folder from here on: an early return below removes it and, once pid_ is set, ends the
  // daemon too.
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(0, folder));
  std::vector<std::string> argv{
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-target=stderr",
      "--log-level=error", "-L", "module-native-protocol-unix socket=" + folder + "/native auth-anonymous=1",
      "-L", std::string("module-null-sink sink_name=") + kTestSink + " rate=48000 channels=2"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto pid = spawn(std::move(argv), daemon->environment());
  if (!pid) {
    return std::unexpected(std::move(pid).error().context("start pulseaudio"));
  }
  daemon->pid_ = *pid;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // A successful `pactl info` is the sign that the socket exists and the server answers.
  while (!daemon->pactl({"info"})) {
    if (std::chrono::steady_clock::now() > give_up) return base::fail("pulseaudio didn't answer within 30 s");
    std::this_thread::sleep_for(20ms);
  }
  return daemon;
}

base::Result<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe"));
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn(argv, environment(), -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  if (pid) {
    char buf[4096];
    // Read to the end before waiting: output larger than the pipe holds would block pactl, and
    // waitpid with it. The end comes only because our copy of the write end is closed above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!pid) return std::unexpected(std::move(pid).error());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("pactl {} failed", args.empty() ? "" : args[0]);
  return out;
}

base::Result<std::vector<std::uint8_t>> PulseDaemon::record(
    const std::string& source, const std::vector<std::string>& format, std::size_t bytes,
    const std::function<bool(std::span<const std::uint8_t>)>& enough) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe"));
  std::vector<std::string> argv{"parecord", "--raw", "--latency-msec=20", "--device=" + source};
  argv.insert(argv.end(), format.begin(), format.end());
  auto pid = spawn(argv, environment(), -1, fds[1]);
  ::close(fds[1]);
  std::vector<std::uint8_t> got;
  if (pid) {
    got.resize(bytes);
    std::size_t have = 0;
    for (ssize_t n; have < bytes && (n = ::read(fds[0], got.data() + have, bytes - have)) > 0;) {
      have += static_cast<std::size_t>(n);
      // Lowering `bytes` to what is there ends the loop and lets the length check below pass:
      // stopped at 4096 bytes, 4096 of 4096 are wanted.
      if (enough && enough(std::span(got).first(have))) bytes = have;
    }
    got.resize(have);
    ::kill(*pid, SIGTERM);
    // The status is ignored, since parecord is normally ended by our own signal.
    waitpid(*pid, nullptr, 0);
  }
  ::close(fds[0]);
  if (!pid) return std::unexpected(std::move(pid).error());
  if (got.size() < bytes) return base::fail("parecord ended after {} of {} bytes", got.size(), bytes);
  return got;
}

base::Result<std::unique_ptr<TonePlayer>> PulseDaemon::play(double frequency, double dbfs,
                                                           const std::string& sink) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe"));
  // Here the child reads and we write. Our copy of the read end is closed after the spawn, so that
  // a write fails once pacat has gone instead of waiting on a full pipe.
  auto pid = spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                    "--latency-msec=20", "--device=" + sink},
                   environment(), fds[0]);
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    return std::unexpected(std::move(pid).error());
  }
  // The player takes over both the child and the write end.
  return std::make_unique<TonePlayer>(*pid, fds[1], frequency, dbfs);
}

}  // namespace quillet::platform::pulse::testing
