#include "quillet/app/startup/agent.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/clipboard/tray_access.hpp"
#include "quillet/app/config/guard.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/host/gate/host_start.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/service/agent_service_link.hpp"
#include "quillet/app/service/clip_pipe_server.hpp"
#include "quillet/app/service/host_pipe_server.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/startup/host_exit.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/task.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"
#include "quillet/platform/linux/logind/sessions.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"
#include "quillet/version.hpp"

namespace quillet::startup {
namespace {

const base::log::Target kAgentLog{"quillet_lib::winsvc::agent"};

// An open file descriptor of this process that closes with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The stop event is an eventfd the service left open for us; a number that
// names anything else isn't waited on, and the wait then fails at once.
std::optional<int> inherited_eventfd(std::uint64_t number) {
  if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const std::string link = fmt::format("/proc/self/fd/{}", number);
  char target[64] = {};
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != "anon_inode:[eventfd]") return std::nullopt;
  return static_cast<int>(number);
}

// Waits until one of `fds` is readable; returns at once when the wait can't
// be made.
void wait_any(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    const int n = ::poll(polled.data(), polled.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kServiceKeyLimit = 5s;

// The login session of a tray's process, from logind; one connection for
// the process, made on first use.
base::Result<std::string> tray_session(pid_t pid) {
  static std::mutex mutex;
  static std::unique_ptr<platform::logind::Bus> bus;
  std::lock_guard lock(mutex);
  if (!bus) {
    auto connected = platform::logind::Bus::connect();
    if (!connected) return std::unexpected(std::move(connected).error());
    bus = std::move(*connected);
  }
  auto session = platform::logind::session_of_pid(*bus, pid);
  if (!session) bus.reset();  // connected again next time, in case the bus went
  return session;
}

}  // namespace

int run_agent(const AgentOptions& options) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the signalfd below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  base::log::init_logging_service();

  // A host of the service: the machine's key and root's writes come through
  // its channel. Opened first, so that a service that sends nothing doesn't
  // keep a host half started.
  if (options.service_fd) {
    auto opened = service::ServiceChannel::open(static_cast<int>(*options.service_fd), kServiceKeyLimit);
    if (!opened) {
      QLOG_ERROR(kAgentLog, "the service channel failed: {:#}", opened.error());
      return 1;
    }
    // The key is in this process's memory now.
    ::prctl(PR_SET_DUMPABLE, 0);
    service::ServiceChannel* channel = opened->release();  // for the process's life
    platform::account_key_protection().use_key(channel->key());
    config::store().write_through([channel](const std::filesystem::path&, std::string_view text) {
      return channel->request(service::service_request::WriteConfig{std::string(text)});
    });
    service::set_service_agent(channel);
  }

  // One host per runtime folder.
  auto dir = platform::runtime_dir();
  auto lock = dir ? platform::try_lock_file(*dir / "host.lock") : base::Result<platform::FileLock>(std::unexpected(dir.error()));
  if (!lock) {
    QLOG_WARN(kAgentLog, "can't take the host lock: {:#}", lock.error());
    return 1;
  }
  if (!lock->held()) {
    QLOG_WARN(kAgentLog, "another Quillet host is already running");
    return 1;
  }

  std::vector<int> waits;
  bool wait_fails = false;
  if (options.stop_event) {
    if (auto fd = inherited_eventfd(*options.stop_event)) {
      waits.push_back(*fd);
    } else {
      wait_fails = true;
    }
  }
  Fd parent(options.parent ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*options.parent), 0)) : -1);
  if (options.parent) {
    if (parent.get() < 0) {
      QLOG_WARN(kAgentLog, "the service process is gone ({}), exiting", std::strerror(errno));
      return 1;
    }
    waits.push_back(parent.get());
  }
  Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (signals.get() >= 0) waits.push_back(signals.get());

  QLOG_INFO_F(kAgentLog, (base::log::Fields{base::log::field("version", QUILLET_VERSION)}), "host started");
  if (auto made = config::ensure_file(); !made) QLOG_WARN(kAgentLog, "can't create config.toml: {:#}", made.error());
  config::spawn_guard_thread();

  // With the service's channel, the user's tray does the clipboard's file
  // work whenever one is connected.
  clipboard::set_agent_mode_check(service::service_agent);

  // Made before the runtime, so that they outlive the runtime's threads at exit.
  (void)base::system_clock();
  base::Runtime& runtime = base::Runtime::shared();
  shell::SharedStatus status = shell::SharedStatus::create();
  auto handle = host::start(std::make_shared<host::StatusCell>(status.host_part()), std::make_shared<host::SavedCode>());
  auto autostart = base::WatchCell<bool>::create(config::settings().autostart);
  // As the trays take theirs, so that a hand-started host and its trays agree.
  const std::string session = options.session ? *options.session : platform::logind::this_session();
  service::HostPipeServer server{
      .path = service::host_pipe_path(*dir, session),
      .session = session,
      .uid = ::geteuid(),
      .session_of = tray_session,
      .ops = service::process_tray_command_ops(),
      .blocking = runtime.blocking_executor(),
  };
  // The pipes end with the process.
  (void)base::spawn_detached(
      runtime.executor(),
      service::serve_host_pipe(status, {handle.commands, handle.handler}, autostart, std::move(server)), "host pipe");
  (void)base::spawn_detached(runtime.executor(),
                             service::serve_clip_pipe(service::ClipPipeServer{
                                 .path = service::clip_pipe_path(*dir, session),
                                 .session = session,
                                 .uid = ::geteuid(),
                                 .session_of = tray_session,
                             }),
                             "clip pipe");

  if (!wait_fails) wait_any(waits);

  QLOG_INFO(kAgentLog, "stopping the host");
  // A remote control going on is still seen here, so it is ended and the
  // screen locked when asked before the sessions go with the host link.
  host::process_ending()->on_exit();
  // The runner ends at its next wait; what it owns goes with it.
  handle.runner.cancel();
  for (int i = 0; i < 200 && !handle.runner.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  handle = {};
  shutdown_virtual_displays();
  // The controllers' files pasted here go before the process does.
  clipboard::end_pasting();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The tasks still suspended (a session's writers, the relay connection's
  // retries) are left to the process's end: destroyed with the stopped
  // runtime, their clean-up woke waits that Asio's channels had already
  // dropped, and a host stopped during a session hung or crashed on its way
  // out. The locks go with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quillet::startup
