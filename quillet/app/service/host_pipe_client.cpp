/*
 * Keeps the tray connected to its host and the shared status up to date. Each round of
 * run_host_pipe_client tries to connect, stays in connection_loop while the pipe lasts, then sorts
 * the waiting commands into HeldBack, probes the service and pauses. HeldBack and the reached flag
 * outlive the single connections: the first carries settings over to the next one, the second
 * decides whether a stopped service ends the application.
 */
#include "quillet/app/service/host_pipe_client.hpp"

#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/service/pipe_lines.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/select.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using Socket = boost::asio::local::stream_protocol::socket;

const base::log::Target kTrayIpcLog{"quillet_lib::winsvc::ipc"};
constexpr base::Duration kBusyRetry = 50ms;
constexpr base::Duration kProbeEvery = 500ms;

// The two commands kept while the pipe is down: the newest language and
// update settings are still wanted once the host is back; the rest acted on
// a host that has gone.
struct HeldBack {
  std::optional<ToAgent> language;
  std::optional<ToAgent> update;
  // Empties the queue without waiting. Of two languages queued one after the other the later
  // replaces the earlier, and commands of other kinds are dropped.
  void drain(base::Receiver<ToAgent>& commands) {
    while (std::optional<ToAgent> c = commands.try_recv()) {
      if (std::holds_alternative<to_agent::SetLanguage>(*c)) {
        language = std::move(c);
      } else if (std::holds_alternative<to_agent::SetUpdate>(*c)) {
        update = std::move(c);
      }
    }
  }
};

base::Awaitable<base::Result<void>> send_to_agent(Socket& socket, const ToAgent& command) {
  const std::string text = to_agent_json(command);
  auto writing = write_line(socket, text);
  base::Result<void> sent = co_await std::move(writing);
  co_return sent;
}

// Says just that a line can be taken. In the variant beside it, an empty optional means that the
// command queue has closed.
struct StatusLineReady {};
using TrayWoken = std::variant<std::optional<ToAgent>, StatusLineReady>;

// Runs until the pipe ends (success), fails, or the queue closes (success).
base::Awaitable<base::Result<void>> connection_loop(Socket& socket, shell::SharedStatus& status,
                                                   base::Receiver<ToAgent>& commands, HeldBack& held, bool& reached) {
  // One reader for the whole connection, so the start of a line that has come in part isn't lost
  // between rounds.
  LineReader<Socket> lines(socket);
  // Sent before the queue is looked at, so the older settings go ahead of commands given since.
  for (std::optional<ToAgent>* kept : {&held.language, &held.update}) {
    if (!*kept) continue;
    const ToAgent command = std::move(**kept);
    kept->reset();
    auto sending = send_to_agent(socket, command);
    base::Result<void> sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  for (;;) {
    std::vector<base::Awaitable<TrayWoken>> waits;
    waits.push_back([](base::Receiver<ToAgent>& c) -> base::Awaitable<TrayWoken> {
      std::optional<ToAgent> command = co_await c.recv();
      co_return TrayWoken(std::move(command));
    }(commands));
    // This wait doesn't take the line; lines.take() below does, once this branch has won. A round
    // won by a command therefore consumes no status line.
    waits.push_back([](LineReader<Socket>& r) -> base::Awaitable<TrayWoken> {
      co_await r.ready();
      co_return TrayWoken(StatusLineReady{});
    }(lines));
    auto selecting = base::select(std::move(waits));
    base::Selected<TrayWoken> woken = co_await std::move(selecting);
    if (auto* command = std::get_if<std::optional<ToAgent>>(&woken.value)) {
      if (!*command) co_return base::Result<void>{};  // the application is ending
      auto sending = send_to_agent(socket, **command);
      base::Result<void> sent = co_await std::move(sending);
      if (!sent) co_return sent;
      continue;
    }
    base::Result<std::optional<std::string>> line = lines.take();
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!*line) co_return base::Result<void>{};
    auto read = read_agent_status(**line);
    if (!read) co_return std::unexpected(std::move(read).error().context("a bad status line"));
    // Set after a line has been read successfully; a mere connection doesn't count as having
    // reached the host.
    reached = true;
    status.modify([&](shell::StatusValue& v) {
      v.host = read->host;
      v.service = shell::ServiceLink{.connected = true, .running = true, .autostart = read->autostart};
    });
  }
}

}  // namespace

base::Result<platform::UniqueFd> connect_host_pipe(const std::filesystem::path& path) {
  auto fd = QUILLET_TRY(platform::connect_local(path));
  auto server = platform::peer_credentials(fd.get());
  // Credentials that can't be read count as a stranger's. The descriptor is closed on this return,
  // as fd still owns it.
  if (!server || (server->uid != ::geteuid() && server->uid != 0)) {
    QLOG_WARN(kTrayIpcLog, "{} isn't served by Quillet, ignoring it", path.string());
    return base::fail(base::Error::os(EACCES, "connect"));
  }
  return fd;
}

base::Awaitable<void> run_host_pipe_client(shell::SharedStatus status, base::Receiver<ToAgent> commands,
                                           HostPipeClient client) {
  auto ex = co_await boost::asio::this_coro::executor;
  HeldBack held;
  bool reached = false;
  for (;;) {
    auto connected = client.connect(client.path);
    // A busy pipe has a server behind it, so there is no need to probe. The commands stay in the
    // queue meanwhile and none are dropped.
    if (!connected && connected.error().find<platform::ConnectBusy>() != nullptr) {
      auto pause = client.clock->sleep_for(kBusyRetry);
      co_await std::move(pause);
      continue;
    }
    if (connected) {
      // The socket takes over the descriptor and closes it at the end of this block, before the
      // probe.
      Socket socket(ex, boost::asio::local::stream_protocol(), connected->release());
      auto looping = connection_loop(socket, status, commands, held, reached);
      base::Result<void> ended = co_await std::move(looping);
      if (!ended) QLOG_DEBUG(kTrayIpcLog, "lost the connection to the host: {:#}", ended.error());
      // What the host last said no longer holds. Whether the service runs is left for the probe
      // below to settle.
      status.modify([](shell::StatusValue& v) {
        v.host = {};
        if (v.service) v.service->connected = false;
      });
    }
    held.drain(commands);
    ServiceState state = ServiceState::Running;
    try {
      auto probing = base::run_blocking(client.blocking, client.probe);
      state = co_await std::move(probing);
    } catch (const boost::system::system_error& e) {
      // Cancelling this task arrives as this error; swallowing it would keep the loop going.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      // A probe that didn't finish counts as a running service.
    } catch (const std::exception&) {
    }
    // Without a first status line the tray goes on probing, so it may be started before the
    // service. Stopping doesn't end the application yet, but counts as not running below.
    if (reached && (state == ServiceState::Missing || state == ServiceState::Stopped)) {
      QLOG_INFO_F(kTrayIpcLog, (base::log::Fields{base::log::field("state", std::string(service_state_name(state)))}),
                  "the Quillet service stopped");
      client.exit(0);
      co_return;
    }
    const bool running = state == ServiceState::Starting || state == ServiceState::Running;
    // Returns false when the probe found nothing new, so the same answer every round isn't
    // reported as a change.
    status.modify_if([running](shell::StatusValue& v) {
      if (!v.service || v.service->running == running) return false;
      v.service->running = running;
      return true;
    });
    auto pause = client.clock->sleep_for(kProbeEvery);
    co_await std::move(pause);
  }
}

}  // namespace quillet::service
