/*
 * Runs a loop that keeps one host process in seat0's active session. Each pass reads that session
 * from logind, gives it to SupervisorCore along with whether the host has ended, and carries out
 * the decisions. It then sleeps until the stop eventfd, the session watch or the host's pidfd
 * wakes it, or the tick runs out. Stop signals go from the handler through an eventfd to a thread
 * of their own, which notifies systemd and wakes the loop. Each host shares a socket pair with the
 * service, whose end a separate thread serves.
 */
#include "quillet/app/service/service_main.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/service/agent_service_link.hpp"
#include "quillet/app/service/host_launch.hpp"
#include "quillet/app/service/service_autostart.hpp"
#include "quillet/app/service/supervisor_core.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"
#include "quillet/platform/linux/logind/sessions.hpp"
#include "quillet/platform/linux/process/same_path.hpp"
#include "quillet/platform/linux/process/user_process.hpp"
#include "quillet/version.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
namespace logind = platform::logind;

const base::log::Target kSupervisorLog{"quillet_lib::winsvc::service"};
// The longest wait between passes. No descriptor signals the end of a back-off, so a start that
// falls due can be noticed up to this much late.
constexpr int kTickMs = 1000;

void write_log(const SupervisorLog& line) {
  base::log::Fields fields;
  for (const auto& [name, value] : line.fields) fields.push_back({name, value});
  base::log::write(kSupervisorLog, line.level, line.text, fields);
}

// A running host and what the service holds of it.
struct Host {
  platform::UserProcess process;
  platform::UniqueFd stop_event;
  platform::UniqueFd channel;  // the service's end
  // Must be joined before the Host is destroyed, since destroying a joinable std::thread ends the
  // program; forget_host() and stop_host() both see to it through end_channel().
  std::thread channel_thread;

  // Stops it in order, then ends its channel.
  void stop(base::Clock& clock) {
    platform::stop_host_process(process, stop_event.get(), clock);
    end_channel();
  }
  // The shutdown ends a read the thread may be blocked in, which closing alone wouldn't do. The
  // close waits for the join because the thread holds the bare number, which could otherwise be
  // given to another file.
  void end_channel() {
    if (channel.valid()) ::shutdown(channel.get(), SHUT_RDWR);
    if (channel_thread.joinable()) channel_thread.join();
    channel.reset();
  }
  bool ended() const {
    pollfd p{process.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

int g_signals = -1;  // an eventfd that counts SIGTERM and SIGINT

void on_stop_signal(int) {
  // The write can change errno, and the interrupted code may be about to read its own.
  const int saved = errno;
  (void)::eventfd_write(g_signals, 1);
  errno = saved;
}

}  // namespace

// A handler counts the signals, whichever thread takes them: with their
// default action a signal reaching a thread that doesn't block it ended the
// process.
base::Result<void> watch_stop_signals(int stop) {
  g_signals = ::eventfd(0, EFD_CLOEXEC);
  if (g_signals < 0) return base::fail(base::Error::last_os("eventfd"));
  struct sigaction count {};
  count.sa_handler = on_stop_signal;
  sigemptyset(&count.sa_mask);
  count.sa_flags = SA_RESTART;
  // Unblocked last, so that a signal left pending while blocked goes to the handler now in place.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGTERM, SIGINT}) {
    ::sigaction(signal, &count, nullptr);
    sigaddset(&signals, signal);
  }
  std::thread([stop] {
    for (;;) {
      eventfd_t n = 0;
      // Blocks until a signal is counted, then takes the count and sets it back to zero. Two
      // signals before one read give n = 2, hence two notifications.
      if (::eventfd_read(g_signals, &n) != 0) continue;
      for (eventfd_t i = 0; i < n; ++i) (void)::sd_notify(0, "STOPPING=1");
      (void)::eventfd_write(stop, 1);
    }
  }).detach();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return {};
}

namespace {

std::optional<ConsoleSession> console_of(const std::optional<logind::SessionInfo>& s) {
  if (!s) return std::nullopt;
  return ConsoleSession{s->id, s->type, s->session_class, s->remote, s->display};
}

class Service {
 public:
  Service(base::SecretArray<kProtectionKeySize> key, std::filesystem::path program)
      : key_(std::move(key)), program_(std::move(program)), core_(base::system_clock().now()) {}

  void run(int stop) {
    for (;;) {
      const auto session = read_active_session();
      const bool ended = host_ && host_->ended();
      SupervisorDecisions d = core_.pass(clock_.now(), console_of(session), ended);
      // The old host has to be gone before a new one starts: a move sets stop_host and start_in in
      // the same pass, and host_ holds one host.
      for (const auto& line : d.logs) write_log(line);
      if (ended) forget_host();
      if (d.stop_host) stop_host();
      if (d.start_in && session && session->id == *d.start_in) start_host(*session);
      if (wait(stop)) break;
    }
    SupervisorDecisions d = core_.stop();
    for (const auto& line : d.logs) write_log(line);
    if (d.stop_host) stop_host();
  }

 private:
  // logind, connected again after a failure; none read as no session.
  std::optional<logind::SessionInfo> read_active_session() {
    // bus_ is set only once both connections exist, so a set bus_ means a set watch_. Until then
    // each pass tries again, and bus_warned_ holds the warning to one until a try succeeds.
    if (!bus_) {
      auto bus = logind::Bus::connect();
      auto watch = logind::SessionWatch::start();
      if (!bus || !watch) {
        if (!bus_warned_) {
          QLOG_WARN(kSupervisorLog, "can't follow the sessions: {:#}", bus ? watch.error() : bus.error());
          bus_warned_ = true;
        }
        return std::nullopt;
      }
      bus_ = std::move(*bus);
      watch_ = std::move(*watch);
      bus_warned_ = false;
    }
    auto s = logind::active_session(*bus_);
    if (!s) {
      QLOG_DEBUG(kSupervisorLog, "can't read the active session: {:#}", s.error());
      return std::nullopt;
    }
    return *s;
  }

  // True when the service is to stop.
  bool wait(int stop) {
    // The order matters: stop is read back as fds[0] and the watch, when there is one, as fds[1].
    // The host's entry is there just to end the wait.
    std::vector<pollfd> fds{{stop, POLLIN, 0}};
    if (watch_) fds.push_back({watch_->fd(), POLLIN, 0});
    if (host_) fds.push_back({host_->process.pidfd.get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), kTickMs);
    if (n > 0 && watch_ && fds[1].revents != 0) watch_->drain();
    // A signal can interrupt poll with n = -1 even under SA_RESTART. That counts as no stop here,
    // but the stop eventfd isn't read, so it stays readable for the next wait.
    return n > 0 && fds[0].revents != 0;
  }

  void forget_host() {
    host_->process.pid = -1;  // ended; reaped below
    // Reaping through the pidfd can't hit another process that was given the same pid; without it
    // the dead host would stay a zombie.
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(host_->process.pidfd.get()), &info, WEXITED | WNOHANG);
    host_->end_channel();
    host_.reset();
  }

  void stop_host() {
    if (!host_) return;
    std::unique_ptr<Host> h = std::move(host_);
    h->stop(clock_);
  }

  void start_host(const logind::SessionInfo& s) {
    auto started = launch(s);
    // The core must hear of either outcome: without started() it would ask for another host in the
    // next pass, and without start_failed() no back-off would follow.
    if (!started) {
      write_log(core_.start_failed(clock_.now(), s.id, started.error()));
      return;
    }
    host_ = std::move(*started);
    write_log(core_.started(clock_.now(), s.id));
  }

  base::Result<std::unique_ptr<Host>> launch(const logind::SessionInfo& s) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(s.uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return base::fail(base::Error(fmt::format("no passwd entry for uid {}", s.uid)).context("initgroups"));
    }
    const HostUser user{entry.pw_name, entry.pw_dir, entry.pw_gid};
    auto host = std::make_unique<Host>();
    host->stop_event.reset(::eventfd(0, EFD_CLOEXEC));
    if (!host->stop_event.valid()) return base::fail(base::Error::last_os("eventfd"));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return base::fail(base::Error::last_os("socketpair"));
    }
    host->channel.reset(pair[0]);
    platform::UniqueFd theirs(pair[1]);
    platform::UserProcessSpec spec{
        .program = program_,
        .args = host_arguments(host->stop_event.get(), ::getpid(), s.id, theirs.get()),
        .env = host_environment(s, user, leader_xauthority(s.leader), [](const char* n) { return std::getenv(n); }),
        .uid = s.uid,
        .gid = user.gid,
        .user = user.name,
        .folder = program_.parent_path(),
        .keep = {host->stop_event.get(), theirs.get()},
    };
    host->process = QUILLET_TRY(platform::start_user_process(spec));
    // The child has its own copy by now. Kept open here, this end would stop the service's end
    // from reading end-of-file after the host dies.
    theirs.reset();
    // Started last, so that a failed launch leaves no thread to join. The lambda copies the
    // descriptor number and the key and holds no pointer to the Host.
    host->channel_thread = std::thread(
        [fd = host->channel.get(), key = key_] { serve_agent_channel(fd, key, root_requests()); });
    return host;
  }

  static const RequestHandler& root_requests() {
    static const RequestHandler handler =
        root_request_handler(config::program_config_path().value_or("/nonexistent/config.toml"), set_service_autostart);
    return handler;
  }

  base::Clock& clock_ = base::system_clock();
  base::SecretArray<kProtectionKeySize> key_;
  std::filesystem::path program_;
  SupervisorCore core_;
  std::unique_ptr<logind::Bus> bus_;
  std::unique_ptr<logind::SessionWatch> watch_;
  bool bus_warned_ = false;
  // Set just when core_ holds a host: started() follows the assignment, and whenever the core
  // drops its host, run() drops this one.
  std::unique_ptr<Host> host_;
};

}  // namespace

base::Result<void> service_main() {
  ::signal(SIGHUP, SIG_IGN);
  platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return base::fail(base::Error::last_os("eventfd").context("can't start the service"));
  auto program = platform::current_exe();
  if (!program) return base::fail(std::move(program).error().context("can't start the service"));
  if (!program->has_parent_path()) return base::fail(base::Error("no parent directory").context("can't start the service"));
  auto key = platform::account_key_protection().key();
  if (!key) return base::fail(std::move(key).error().context("can't start the service"));
  // Comes before READY=1, like the other steps that can fail the start.
  if (auto watching = watch_stop_signals(stop.get()); !watching) {
    return base::fail(std::move(watching).error().context("can't start the service"));
  }
  (void)::sd_notify(0, "READY=1");
  QLOG_INFO(kSupervisorLog, "service started (version {})", QUILLET_VERSION);
  if (auto applied = set_service_autostart(config::settings().autostart); !applied) {
    QLOG_WARN(kSupervisorLog, "can't apply the autostart setting: {:#}", applied.error());
  }
  Service service(std::move(*key), std::move(*program));
  service.run(stop.get());
  QLOG_INFO(kSupervisorLog, "service stopped");
  return {};
}

}  // namespace quillet::service
