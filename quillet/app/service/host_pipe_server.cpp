/*
 * Pushes the host's state to tray processes as lines over a Unix socket and carries out the
 * commands they send back. The accept loop gives a connection that passes the uid and session
 * checks its own detached task, so one tray's slow command doesn't hold up accepting others. That
 * task writes the status when it differs from the last one written, then waits for a change or an
 * input line. The tasks share one Shared object: a successful autostart change goes into its watch
 * cell and reaches the connected trays from there. File and settings work runs on the server's
 * blocking executor while the connection waits.
 */
#include "quillet/app/service/host_pipe_server.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "quillet/app/config/host_tables.hpp"
#include "quillet/app/config/saved_devices.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/host/gate/settings_commands.hpp"
#include "quillet/app/service/pipe_lines.hpp"
#include "quillet/app/service/service_autostart.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using Socket = boost::asio::local::stream_protocol::socket;
using Acceptor = boost::asio::local::stream_protocol::acceptor;
using base::log::field;
using base::log::Fields;

const base::log::Target kIpcLog{"quillet_lib::winsvc::ipc"};

// One per server, held through a shared_ptr by the accept loop and each connection task, so it
// lasts as long as the longest of them. The autostart cell is both written by apply_command and
// watched by the connections.
struct Shared {
  shell::SharedStatus status;
  HostPipeHost host;
  base::WatchCell<bool> autostart;
  HostPipeServer server;
};

// Reading also marks both values as seen, so a later changed() reports only what came after this
// snapshot. Reading without marking would wake the connection again for values it already has.
AgentStatus current(shell::StatusWatcher& s, base::CellWatcher<bool>& a) {
  AgentStatus out;
  out.host = s.read_and_mark([](const shell::StatusValue& v) { return v.host; });
  out.autostart = a.read_and_mark([](bool v) { return v; });
  return out;
}

// Runs `f` on the blocking workers; the message of a failed run otherwise.
template <class F>
base::Awaitable<std::optional<std::invoke_result_t<F>>> blocking(const Shared& s, F f) {
  using R = std::invoke_result_t<F>;
  // An exception from the work ends here as nullopt, so one failed command can't end the tray's
  // connection.
  try {
    auto work = base::run_blocking(s.server.blocking, std::move(f));
    R r = co_await std::move(work);
    co_return std::optional<R>(std::move(r));
  } catch (const std::exception& e) {
    QLOG_DEBUG(kIpcLog, "a command's work failed: {}", e.what());
    co_return std::nullopt;
  }
}

// Runs a saving command and logs it as the table of commands says.
template <class F>
base::Awaitable<void> save(const Shared& s, F f, std::string what, bool info, std::string done_text,
                           Fields done_fields) {
  auto work = blocking(s, std::move(f));
  std::optional<base::Result<void>> r = co_await std::move(work);
  // Two layers of failure: an empty optional means that the work threw, an error inside it means
  // that the work ran and reported a failure. The order matters, since *r may be read only once r
  // is known to hold a value.
  if (!r) {
    QLOG_WARN(kIpcLog, "can't {}: the work ended abnormally", what);
  } else if (!*r) {
    QLOG_WARN(kIpcLog, "can't {}: {:#}", what, r->error());
  } else if (info) {
    QLOG_INFO_F(kIpcLog, done_fields, "{}", done_text);
  } else {
    QLOG_DEBUG_F(kIpcLog, done_fields, "{}", done_text);
  }
}

// Returns only when the command's work is done, which keeps one tray's commands in order. Failures
// are logged and not returned, so the tray gets no error reply and the connection goes on.
base::Awaitable<void> apply_command(Shared& s, const ToAgent& command) {
  namespace t = to_agent;
  if (std::holds_alternative<t::KickAll>(command)) {
    (void)s.host.commands.try_send(link::host::HostCommand::KickAll);
  } else if (std::holds_alternative<t::NewCode>(command)) {
    (void)s.host.commands.try_send(link::host::HostCommand::NewCode);
  } else if (const auto* a = std::get_if<t::SetAutostart>(&command)) {
    const bool on = a->on;
    // The lambda refers to ops inside Shared, which the waiting connection keeps alive through its
    // shared_ptr.
    auto work = blocking(s, [&ops = s.server.ops, on] { return ops.apply_autostart(on); });
    std::optional<base::Result<void>> r = co_await std::move(work);
    if (!r) {
      QLOG_WARN(kIpcLog, "can't change autostart: the work ended abnormally");
    } else if (!*r) {
      QLOG_WARN(kIpcLog, "can't change autostart: {:#}", r->error());
    } else {
      QLOG_INFO_F(kIpcLog, (Fields{field("on", on)}), "autostart changed");
      // Modified only after the operation succeeded, so trays are never told of a setting that
      // wasn't applied. The sender learns of its success the same way as the other trays: its own
      // watcher wakes and a new status line follows.
      s.autostart.modify([on](bool& v) { v = on; });
    }
  } else if (const auto* d = std::get_if<t::SaveDevices>(&command)) {
    const std::size_t n = d->devices.size();
    {
      // The device list is copied into the lambda because the command is only borrowed here and
      // the work runs on another executor.
      auto work = save(s, [&ops = s.server.ops, devices = d->devices] { return ops.save_devices(devices); },
                  "save the devices", false, "saved the devices", Fields{field("n", n)});
      co_await std::move(work);
    };
  } else if (std::holds_alternative<t::NewPairingCode>(command) || std::holds_alternative<t::ForgetPaired>(command)) {
    const bool forget = std::holds_alternative<t::ForgetPaired>(command);
    // The handler may be null, and then the command does nothing and logs nothing. The lambda
    // copies the shared_ptr, so the handler lives at least until the work is done.
    if (s.host.handler) {
      auto work = blocking(s, [handler = s.host.handler, forget] {
        host::renew_pairing_code(handler->pairing(), forget);
        // A dummy value: blocking() keeps the result in a variable and in a std::optional, and
        // neither can hold void.
        return 0;
      });
      (void)co_await std::move(work);
    }
  } else if (const auto* k = std::get_if<t::SaveControllerKey>(&command)) {
    {
      auto work = save(s, [&ops = s.server.ops, key = k->key] { return ops.save_console_identity(key); },
                  "save the console identity", false, "saved a console identity", Fields{});
      co_await std::move(work);
    };
  } else if (const auto* l = std::get_if<t::SetLanguage>(&command)) {
    const config::UiLanguage lang = l->lang;
    // Switched before the save and outside the blocking executor, so the running process changes
    // language without waiting for the disk. If the save then fails, the new language stays in use
    // in this process and only a warning tells of it.
    s.server.ops.switch_language(lang);
    {
      auto work = save(s, [&ops = s.server.ops, lang] { return ops.save_language(lang); }, "save the UI language", true,
                  "UI language saved", Fields{field("lang", std::string(lang == config::UiLanguage::Zh ? "Zh" : "En"))});
      co_await std::move(work);
    };
  } else if (const auto* o = std::get_if<t::SetLockOnEnd>(&command)) {
    if (s.host.handler) {
      auto work = blocking(s, [handler = s.host.handler, on = o->on] {
        host::set_lock_on_end(*handler->status(), on);
        return 0;
      });
      (void)co_await std::move(work);
    }
  } else if (const auto* u = std::get_if<t::SetUpdate>(&command)) {
    const auto channel = u->channel;
    const bool check = u->check;
    {
      auto work = save(s, [&ops = s.server.ops, channel, check] { return ops.save_update_settings(channel, check); },
                  "save the update settings", true, "update settings saved",
                  Fields{field("channel", std::string(channel == config::UpdateChannel::Stable ? "stable" : "prerelease")),
                         field("check", check)});
      co_await std::move(work);
    };
  }
}

using LineResult = base::Result<std::optional<std::string>>;
// What woke the connection: a watched value, or the reader (which keeps
// what it read until it is taken).
struct LineReady {};
using Woken = std::variant<base::Result<void>, LineReady>;

// Runs one tray's connection until it ends. Success means that the tray closed its end; an error
// comes from a failed write, a failed watcher or unreadable input. The shared state and socket are
// taken by value so that they live in the coroutine's own frame.
base::Awaitable<base::Result<void>> handle_tray_connection(std::shared_ptr<Shared> s, Socket socket) {
  auto ex = co_await boost::asio::this_coro::executor;
  shell::StatusWatcher status = s->status.subscribe(ex);
  base::CellWatcher<bool> autostart = s->autostart.subscribe(ex);
  LineReader<Socket> lines(socket);
  // Empty until the first write, which is what makes a new tray get a line at once.
  std::optional<AgentStatus> last;
  for (;;) {
    AgentStatus now = current(status, autostart);
    // Compares only what trays are shown. A wake for some other part of the status, such as
    // console_mode, gives an equal AgentStatus and writes nothing.
    if (!last || *last != now) {
      const std::string line = agent_status_json(now);
      auto writing = write_line(socket, line);
      auto written = co_await std::move(writing);
      if (!written) co_return written;
      last = std::move(now);
    }
    // Built anew each round, because select takes the waits over. The lambdas get their objects as
    // parameters and capture nothing: a capture would live in the temporary closure, gone before
    // select runs the coroutine, while a parameter is kept in the coroutine's frame.
    std::vector<base::Awaitable<Woken>> waits;
    waits.push_back([](shell::StatusWatcher& w) -> base::Awaitable<Woken> {
      base::Result<void> r = co_await w.changed();
      co_return Woken(std::move(r));
    }(status));
    waits.push_back([](base::CellWatcher<bool>& w) -> base::Awaitable<Woken> {
      base::Result<void> r = co_await w.changed();
      co_return Woken(std::move(r));
    }(autostart));
    waits.push_back([](LineReader<Socket>& r) -> base::Awaitable<Woken> {
      co_await r.ready();
      co_return Woken(LineReady{});
    }(lines));
    auto selecting = base::select(std::move(waits));
    base::Selected<Woken> woken = co_await std::move(selecting);
    if (auto* watched = std::get_if<base::Result<void>>(&woken.value)) {
      if (!*watched) co_return std::unexpected(std::move(*watched).error());
      // Nothing is written here; the top of the loop takes a fresh snapshot, so several changes
      // made before it become one line.
      continue;
    }
    // Three outcomes: an error for input that can't be a line, such as invalid UTF-8 or an
    // overlong one; an empty optional when the tray closed its end; otherwise the line.
    LineResult line = lines.take();
    if (!line) co_return std::unexpected(std::move(line).error());
    if (!*line) co_return base::Result<void>{};
    auto command = read_to_agent(**line);
    if (!command) {
      QLOG_WARN(kIpcLog, "invalid message from the tray: {}", command.error());
      // A readable line that isn't a known command costs only that line, unlike the input errors
      // above, which end the connection.
      continue;
    }
    // Waited for before the loop goes on, so no status is written and no further line is taken
    // meanwhile. If the paired count goes to 1 and then 2 during a slow save, the tray sees only
    // 2.
    auto applying = apply_command(*s, *command);
    co_await std::move(applying);
  }
}

base::Awaitable<void> tray_connection_task(std::shared_ptr<Shared> s, Socket socket) {
  auto handling = handle_tray_connection(std::move(s), std::move(socket));
  base::Result<void> ended = co_await std::move(handling);
  if (!ended) QLOG_DEBUG(kIpcLog, "tray disconnected: {:#}", ended.error());
}

// The peer checks: this host's user, in this host's session.
bool accepted(const Shared& s, Socket& socket) {
  return accept_pipe_peer(socket.native_handle(), s.server.uid, s.server.session, s.server.session_of, kIpcLog,
                          "a tray");
}

}  // namespace

// Refuses whenever an answer is missing: unknown credentials, another uid, a failed session lookup
// or another session each return false.
bool accept_pipe_peer(int fd, uid_t uid, std::string_view session,
                      const std::function<base::Result<std::string>(pid_t)>& session_of,
                      const base::log::Target& log, std::string_view who) {
  auto peer = platform::peer_credentials(fd);
  if (!peer) {
    QLOG_WARN(log, "can't identify {}: {:#}", who, peer.error());
    return false;
  }
  if (peer->uid != uid) {
    QLOG_WARN_F(log, (Fields{field("uid", peer->uid)}), "rejected {} of another user", who);
    return false;
  }
  // Called in place, so the caller waits for the lookup. The uid is compared first, which spares
  // the lookup for other users' processes.
  auto client = session_of(peer->pid);
  if (!client || *client != session) {
    QLOG_WARN_F(log, (Fields{field("client_session", client ? *client : std::string("unknown"))}),
                "rejected {} from another session", who);
    return false;
  }
  return true;
}

std::string session_for_names(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range. So "c2" stays "c2", while
  // "", "../x" and a 33-character id all become "0". No separator can get into the file name,
  // which is at most 5 + 32 + 5 = 42 characters long.
  const bool fits = !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return fits ? std::string(id) : "0";
}

std::filesystem::path host_pipe_path(const std::filesystem::path& runtime_dir, std::string_view session) {
  return runtime_dir / fmt::format("host-{}.sock", session_for_names(session));
}

TrayCommandOps process_tray_command_ops() {
  return {
      .apply_autostart = apply_autostart_blocking,
      .save_devices = [](const std::vector<config::Device>& d) { return config::save_devices(d); },
      .save_console_identity = [](const std::string& k) { return config::save_console_identity(k); },
      .save_language = [](config::UiLanguage l) { return config::save_language(l); },
      .save_update_settings = [](config::UpdateChannel c, bool check) { return config::save_update_settings(c, check); },
      .switch_language = [](config::UiLanguage l) { (void)config::exchange_ui_language(l); },
  };
}

base::Awaitable<void> serve_host_pipe(shell::SharedStatus status, HostPipeHost host, base::WatchCell<bool> autostart,
                                      HostPipeServer server) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(Shared{std::move(status), std::move(host), std::move(autostart), std::move(server)});
  const std::filesystem::path path = shared->server.path;
  auto listening = platform::listen_local(path);
  if (!listening) {
    QLOG_WARN(kIpcLog, "the tray can't reach the host: {:#}", listening.error());
    co_return;
  }
  // The acceptor takes over the already listening descriptor and closes it when the coroutine
  // ends.
  Acceptor acceptor(ex, boost::asio::local::stream_protocol(), listening->release());
  QLOG_INFO(kIpcLog, "listening on {}", path.string());
  for (;;) {
    // as_tuple returns the error code instead of throwing, so a failed accept can be handled
    // inside the loop.
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      QLOG_WARN(kIpcLog, "pipe connect failed: {}", ec.message());
      // An accept error may persist, for example when the process is out of descriptors. The pause
      // holds the loop to about five tries a second instead of letting it spin and flood the log.
      boost::asio::steady_timer pause(ex, 200ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
      continue;
    }
    // The refused socket belongs to this round of the loop and is closed by the continue, so the
    // peer sees end of input without having got a line.
    if (!accepted(*shared, socket)) continue;
    (void)base::spawn_detached(ex, tray_connection_task(shared, std::move(socket)), "tray");
  }
}

}  // namespace quillet::service
