/*
 * Lets an installer end the running copies of the program through local sockets and /proc. A
 * desktop copy runs a coroutine that accepts connections on its quit socket and calls back once
 * for a permitted peer. The installer's side scans /proc for processes of the program, connects to
 * the sockets of those in its own session, and then polls until the others are gone. The signal
 * has to come before the wait, which ends no process itself. Both take their lookups and clock
 * from a ProcessScan; the overloads without one build it for the current process and do nothing if
 * that fails.
 */
#include "quillet/app/service/quit_event.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/service/host_launch.hpp"
#include "quillet/app/service/host_pipe_server.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/logind/sessions.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"
#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using Acceptor = boost::asio::local::stream_protocol::acceptor;

const base::log::Target kQuitLog{"quillet_lib::winsvc"};
constexpr base::Duration kWaitLimit = 8s;
constexpr base::Duration kScanEvery = 200ms;
// The kernel keeps this much of a process's name.
constexpr std::size_t kCommLength = 15;

std::optional<pid_t> pid_of(const std::string& name) {
  // /proc also holds names such as "self" and "meminfo". Nothing but digits may reach std::stol,
  // which throws on other text, and at most nine of them (999999999) fit a 32-bit pid_t.
  if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(name));
}

// The name the kernel gives a process whose program file we may not read.
std::string comm_of(const std::filesystem::path& dir) {
  std::ifstream in(dir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A pid's session named as the desktop names its own, over one connection
// to logind made on first use.
std::function<base::Result<std::string>(pid_t)> logind_sessions() {
  // Held by a shared_ptr because std::function needs a copyable callable, which a mutex and a
  // unique_ptr wouldn't allow; copies of the function share the one connection.
  struct Shared {
    std::mutex mutex;
    bool tried = false;
    std::unique_ptr<platform::logind::Bus> bus;
  };
  auto shared = std::make_shared<Shared>();
  return [shared](pid_t pid) -> base::Result<std::string> {
    // Held during the lookup too, so the bus is used by one thread at a time.
    std::lock_guard lock(shared->mutex);
    // The flag is set before the attempt, so a failed connection isn't tried again; later lookups
    // then pass a null bus.
    if (!std::exchange(shared->tried, true)) {
      if (auto bus = platform::logind::Bus::connect()) shared->bus = std::move(*bus);
    }
    return platform::logind::session_or_zero(shared->bus.get(), pid);
  };
}

// Where a desktop process of `session` listens, from its own environment,
// so that a root --stop reaches a user's desktop.
std::optional<std::filesystem::path> quit_socket_in_environ(pid_t pid, std::string_view session) {
  auto environ = process_environ(pid);
  if (!environ) return std::nullopt;
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  const auto runtime_directory = environ_value(*environ, "RUNTIME_DIRECTORY");
  const auto xdg_runtime_dir = environ_value(*environ, "XDG_RUNTIME_DIR");
  // The struct keeps bare pointers into the two strings above, which must outlive the call to
  // runtime_folder. `root` comes from the owner of the process's /proc folder, not from the
  // caller: for root asking about a user's desktop it is false.
  const platform::RuntimeEnvironment env{
      .runtime_directory = runtime_directory ? runtime_directory->c_str() : nullptr,
      .xdg_runtime_dir = xdg_runtime_dir ? xdg_runtime_dir->c_str() : nullptr,
      .root = st.st_uid == 0,
  };
  auto folder = platform::runtime_folder(env);
  if (!folder) return std::nullopt;
  return quit_socket_path(*folder, session);
}

}  // namespace

std::filesystem::path quit_socket_path(const std::filesystem::path& runtime_dir, std::string_view session) {
  return runtime_dir / fmt::format("quit-{}.sock", session_for_names(session));
}

base::Awaitable<void> wait_installer_quit(std::filesystem::path path, std::function<void()> quit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto listening = platform::listen_local(path);
  if (!listening) {
    QLOG_DEBUG(kQuitLog, "no quit listener: {:#}", listening.error());
    co_return;
  }
  // release() hands the descriptor to the acceptor, which closes it from here on.
  Acceptor acceptor(ex, boost::asio::local::stream_protocol(), listening->release());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    auto peer = platform::peer_credentials(socket.native_handle());
    // A peer whose credentials can't be read counts as a stranger. `continue` destroys the socket,
    // which drops the connection, and the next accept follows.
    if (!peer || (peer->uid != ::geteuid() && peer->uid != 0)) continue;
    QLOG_INFO(kQuitLog, "the installer asked Quillet to quit");
    quit();
    co_return;
  }
}

std::optional<ProcessScan> process_scan() {
  auto program = platform::current_exe();
  if (!program) return std::nullopt;
  return ProcessScan{
      .program = std::move(*program),
      .self = ::getpid(),
      .session_of = logind_sessions(),
      .quit_socket_of = quit_socket_in_environ,
  };
}

std::vector<ProgramProcess> program_processes(const ProcessScan& scan) {
  std::vector<ProgramProcess> found;
  const std::string name = scan.program.filename().string();
  // Without a file name there is nothing to compare the processes with.
  if (name.empty()) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scan.proc, ec)) {
    const std::optional<pid_t> pid = pid_of(entry.path().filename().string());
    if (!pid || *pid == scan.self) continue;
    std::error_code link_error;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    if (!link_error) {
      // A file of the same name in another folder is listed too, with same_file false; leaving it
      // out is up to the callers.
      if (exe.filename() == name) found.push_back({*pid, platform::same_path(exe, scan.program)});
    } else if (link_error == std::errc::permission_denied) {
      // The kernel's name is cut to 15 bytes, so ours is cut likewise before comparing. Such a
      // match is weaker than a path, hence no value for same_file.
      if (comm_of(entry.path()) == name.substr(0, kCommLength)) found.push_back({*pid, std::nullopt});
    }
    // Anything else has no program file: a kernel thread, or a process
    // that has ended.
  }
  return found;
}

void signal_quit_event(const ProcessScan& scan) {
  auto own = scan.session_of(scan.self);
  // Without a session of its own the caller can't tell which desktops are meant, so none is
  // reached.
  if (!own) return;
  std::set<std::filesystem::path> reached;
  for (const ProgramProcess& p : program_processes(scan)) {
    // Skips both false and none: a process whose file couldn't be read isn't signalled.
    if (p.same_file != true) continue;
    auto session = scan.session_of(p.pid);
    if (!session || *session != *own) continue;
    auto socket = scan.quit_socket_of(p.pid, *own);
    // Several processes may name the same socket; one connection is enough, as the listener ends
    // after the first permitted one.
    if (!socket || !reached.insert(*socket).second) continue;
    // The connection is the request; the listener checks who made it.
    (void)platform::connect_local(*socket);
  }
}

void signal_quit_event() {
  if (auto scan = process_scan()) signal_quit_event(*scan);
}

void wait_other_processes_exit(const ProcessScan& scan, bool ours) {
  const base::TimePoint deadline = scan.clock->now() + kWaitLimit;
  for (;;) {
    const auto found = program_processes(scan);
    // One process of our file, one unreadable and one of another file count as 2 with `ours` and
    // as 1 without.
    const auto count = std::count_if(found.begin(), found.end(),
                                     [ours](const ProgramProcess& p) { return p.same_file.value_or(ours); });
    if (count == 0) return;
    // Checked after the scan, so processes that went during the last sleep still end the wait
    // without a warning.
    if (scan.clock->now() >= deadline) {
      QLOG_WARN(kQuitLog, "{}, other Quillet process(es) are still running", count);
      return;
    }
    // Blocks the calling thread for the scan interval.
    scan.clock->sleep_thread_for(kScanEvery);
  }
}

void wait_other_processes_exit(bool ours) {
  if (auto scan = process_scan()) wait_other_processes_exit(*scan, ours);
}

}  // namespace quillet::service
