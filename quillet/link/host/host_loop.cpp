/*
 * Runs one server connection as a single coroutine: link_host_loop() connects and registers, then
 * serve() waits for one event at a time and handles it to its end before waiting again. Sessions
 * run as tasks in the connection's group; they hear of commands through a watch signal and report
 * back by sending their id on a channel. The code, its secret and an unanswered rekey are kept in
 * HostLink::previous, so the next connection can register with them. Success and failure after
 * connecting share one shutdown path, which ends the tasks before the router is closed.
 */
#include "quillet/link/host/host_loop.hpp"

#include <utility>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/host/server_reader.hpp"
#include "quillet/proto/schema_text.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

using base::Awaitable;
using base::Result;
using proto::ServerMsg;

base::log::Fields code_field(std::uint32_t code) { return {base::log::field("code", code)}; }

// Why the server ended the control stream before it answered the
// registration: its close reason when it closed with one.
Awaitable<base::Error> unregistered_end(std::shared_ptr<ServerConnection> conn, base::Clock& clock) {
  // The stream's end can be seen before the connection's close reason, so this waits briefly for
  // it. If none comes, a general error is returned.
  auto closed = co_await base::with_timeout(clock, kCloseReasonWait, conn->closed());
  if (!closed) co_return base::Error("the server closed the control stream before registering");
  const base::Error& e = *closed;
  const auto* lost = e.find<quic::ConnectionLost>();
  // Only an application close by the peer carries the server's own words; any other end is
  // reported with its whole error chain.
  if (lost != nullptr && lost->by_peer && lost->application) {
    co_return base::Error(fmt::format("the server refused to register: {}", lost->reason));
  }
  co_return base::Error(fmt::format("the server closed the connection before registering: {:#}", e));
}

// The registration answer: the code of this registration, kept in the
// previous registration and announced to the program.
Awaitable<Result<std::uint32_t>> await_registration(HostLink& link, std::shared_ptr<ServerConnection> conn,
                                                    base::Receiver<ServerMsg>& messages) {
  auto first = co_await base::with_timeout(*link.clock, kRegistrationWait, messages.recv());
  if (!first) co_return base::fail("registration timed out");
  // The queue ended without a message, so the reader stopped before an answer came and the reason
  // has to be sought in the connection.
  if (!*first) co_return std::unexpected(co_await unregistered_end(conn, *link.clock));
  auto* reg = std::get_if<ServerMsg::Registered>(&(*first)->value);
  if (reg == nullptr) co_return base::fail("registration failed: {}", proto::to_text(**first));

  auto& previous = link.previous;
  if (previous.code && previous.code->code != reg->code) {
    QLOG_INFO(kLog, "the previous control code isn't available anymore, got a new one");
  }
  // Must be worked out before previous.code is overwritten below. The same code with a new secret
  // also counts as changed, because the saved pair would no longer prove ownership.
  const bool changed = !previous.code || previous.code->code != reg->code || !(previous.code->secret == reg->secret);
  if (previous.rekey_pending) {
    QLOG_INFO_F(kLog, code_field(reg->code), "the server changed this host's secret while registering");
    // The registration asked for the new secret itself, so the answer settles the pending rekey
    // and no separate request follows.
    previous.rekey_pending = false;
  }
  if (reg->session_only == true) {
    QLOG_WARN_F(kLog, code_field(reg->code),
                "the server holds this control code for this host only briefly after it disconnects, if at all: it "
                "may change when the host is away for more than a few minutes");
  }
  previous.code = ControlCode{reg->code, reg->secret};
  co_await link.gate->on_registered(reg->code, reg->secret, changed);
  co_return reg->code;
}

// One round of the loop waits for the first of these.
struct LoopEvent {
  enum class Kind : std::uint8_t { server, session_ended, command, closed };
  Kind kind = Kind::closed;
  std::optional<ServerMsg> msg;  // server: nothing once the reader ended
  std::uint64_t session_id = 0;
  std::optional<HostCommand> command;  // command: nothing once every sender is gone
  std::optional<base::Error> error;    // closed
};

// This and the next three wrap their waits into the same LoopEvent type, so that select() can race
// them in one list.
Awaitable<LoopEvent> next_server_msg(base::Receiver<ServerMsg>& rx) {
  auto msg = co_await rx.recv();
  co_return LoopEvent{.kind = LoopEvent::Kind::server, .msg = std::move(msg)};
}

Awaitable<LoopEvent> next_ended_session(base::Receiver<std::uint64_t>& rx) {
  auto id = co_await rx.recv();
  co_return LoopEvent{.kind = LoopEvent::Kind::session_ended, .session_id = id.value_or(0)};
}

Awaitable<LoopEvent> next_command(base::Receiver<HostCommand>& rx) {
  auto command = co_await rx.recv();
  co_return LoopEvent{.kind = LoopEvent::Kind::command, .command = command};
}

Awaitable<LoopEvent> connection_closed(std::shared_ptr<ServerConnection> conn) {
  auto error = co_await conn->closed();
  co_return LoopEvent{.kind = LoopEvent::Kind::closed, .error = std::move(error)};
}

// A registered connection: what its loop works with.
struct Connected {
  std::shared_ptr<ServerConnection> conn;
  std::shared_ptr<lanes::LaneRouter> router;
  std::shared_ptr<direct::DirectHost> direct_host;
  std::uint32_t code = 0;
  base::WatchSender<std::optional<HostCommand>> end_signal;
  base::GroupSpawner sessions;
  base::Sender<std::uint64_t> ended_tx;  // each session sends its id as it ends
  base::Receiver<std::uint64_t> ended_rx;
  std::size_t running = 0;  // sessions started and not yet seen ending
  // A KickAll came while an earlier rekey was unanswered. It is a flag and not a count, so any
  // number of such commands leads to one more request. It is dropped with the connection, while
  // previous.rekey_pending stays and makes the next registration ask for a new secret.
  bool queued_rekey = false;
};

// An id without an entry in the status changes nothing in the list.
void remove_controller(StatusCell& status, std::uint64_t session_id) {
  status.modify([&](HostStatus& s) {
    std::erase_if(s.controllers, [&](const Controller& c) { return c.session_id == session_id; });
  });
}

void start_session(HostLink& link, Connected& c, ServerMsg::Incoming incoming, base::Executor ex) {
  QLOG_INFO_F(kLog,
              (base::log::Fields{base::log::field("session_id", incoming.session_id),
                                 base::log::field("name", incoming.peer.name),
                                 base::log::field("ip", proto::ip_text(incoming.peer.ip))}),
              "controller wants to connect");
  SessionStart start{c.conn->quic_connection(),
                     c.router,
                     c.direct_host,
                     c.code,
                     c.end_signal.subscribe(ex),
                     link.handler,
                     std::move(incoming),
                     link.candidates};
  // Tells the loop the session ended however its task ends; the loop has
  // gone already when it was cancelled.
  struct Ended {
    base::Sender<std::uint64_t> tx;
    std::uint64_t id;
    ~Ended() { (void)tx.try_send(id); }
  };
  auto body = [factory = link.sessions, start = std::move(start), tx = c.ended_tx]() mutable -> Awaitable<void> {
    // The id is read before `start` is moved into the factory. The guard is a local of the task,
    // so its destructor sends the id after the session has returned, thrown or been cancelled.
    Ended ended{std::move(tx), start.incoming.session_id};
    co_await factory(std::move(start));
  };
  // A task that is already finished isn't counted, so `running` only grows for sessions whose end
  // is still to be awaited.
  if (c.sessions.spawn(std::move(body), "host session").finished()) return;
  ++c.running;
}

Awaitable<Result<void>> send_rekey(Connected& c, const proto::RelaySecret& secret) {
  const proto::ServerRequest request{proto::ServerRequest::Rekey{secret}};
  co_return co_await c.conn->write_request(request);
}

// Waits for every session to end, removing each from the status.
Awaitable<void> sessions_ended(HostLink& link, Connected& c) {
  // Each received id stands for one ended session, so with three running it takes three ids to
  // return. The caller sets the time limit.
  while (c.running > 0) {
    auto id = co_await c.ended_rx.recv();
    if (!id) co_return;
    --c.running;
    remove_controller(*link.status, *id);
  }
}

// Gives up the control code and waits for the server to close.
Awaitable<void> give_up_code(std::shared_ptr<ServerConnection> conn) {
  const proto::ServerRequest request{proto::ServerRequest::Reserved{}};
  // If the request can't be written there is no answer to wait for. Otherwise our side of the
  // control stream is finished and the server's close ends the wait, within the caller's limit.
  if (!co_await conn->write_request(request)) co_return;
  conn->finish_control();
  (void)co_await conn->closed();
}

// The pairing is reset before the sessions are told to end, so a dropped controller can't come
// back on the old pairing. Both waits are best effort and their results are ignored: at worst they
// take 800 ms plus 2 s, 2.8 s together, and then the code is forgotten anyway. It has to go from
// the link, the shared slot and the settings, or a later registration could present it again.
Awaitable<void> new_code(HostLink& link, Connected& c) {
  link.handler->pairing().reset();
  c.end_signal.send(HostCommand::NewCode);
  (void)co_await base::with_timeout(*link.clock, kSessionsEndWait, sessions_ended(link, c));
  (void)co_await base::with_timeout(*link.clock, kGiveUpCodeWait, give_up_code(c.conn));
  link.previous.code.reset();
  link.saved_code->set(std::nullopt);
  co_await link.gate->save_control_code(std::nullopt);
  c.conn->close(0, "new code");
}

// The loop of a registered connection; success only after NewCode.
Awaitable<Result<void>> serve(HostLink& link, Connected& c, base::Receiver<ServerMsg>& messages) {
  auto ex = co_await base::asio::this_coro::executor;
  bool commands_open = true;
  for (;;) {
    // The waits are built anew each round. Since one event is finished before the next wait, the
    // running count and the rekey flags need no lock.
    std::vector<Awaitable<LoopEvent>> waits;
    waits.push_back(next_server_msg(messages));
    if (c.running > 0) waits.push_back(next_ended_session(c.ended_rx));
    // Once every sender is gone, recv() would return at once each time and the loop would spin, so
    // this wait is left out from then on.
    if (commands_open) waits.push_back(next_command(link.commands));
    waits.push_back(connection_closed(c.conn));
    auto event = (co_await base::select(std::move(waits), *link.random)).value;

    switch (event.kind) {
      case LoopEvent::Kind::server: {
        if (!event.msg) {
          // The stream may have ended because the whole connection did. Its own error says more,
          // so it is preferred to the general one.
          if (auto closed = co_await c.conn->close_error()) co_return std::unexpected(std::move(*closed));
          co_return base::fail("the server closed the control stream");
        }
        auto& value = event.msg->value;
        if (auto* incoming = std::get_if<ServerMsg::Incoming>(&value)) {
          start_session(link, c, std::move(*incoming), ex);
        } else if (auto* rekeyed = std::get_if<ServerMsg::Rekeyed>(&value)) {
          // Rekeyed brings only a secret; the code stays the one of this registration. It is
          // stored before a queued rekey is sent, because that request must carry the newest
          // secret.
          link.previous.code = ControlCode{c.code, rekeyed->secret};
          co_await link.gate->on_registered(c.code, rekeyed->secret, true);
          // The answered request is done, and a queued one takes its place. Three KickAlls before
          // the first answer thus send two requests: the first at once, the other two as one after
          // this Rekeyed. The second Rekeyed then finds nothing queued and clears the flag.
          link.previous.rekey_pending = std::exchange(c.queued_rekey, false);
          if (link.previous.rekey_pending) {
            if (auto sent = co_await send_rekey(c, rekeyed->secret); !sent) co_return sent;
          }
          QLOG_INFO_F(kLog, code_field(c.code), "the server changed this host's secret, old reconnect tokens are void");
        } else {
          QLOG_WARN(kLog, "ignoring server message: {}", proto::to_text(*event.msg));
        }
        break;
      }
      case LoopEvent::Kind::session_ended:
        if (c.running > 0) --c.running;
        remove_controller(*link.status, event.session_id);
        break;
      case LoopEvent::Kind::closed:
        co_return std::unexpected(std::move(*event.error));
      case LoopEvent::Kind::command: {
        if (!event.command) {
          commands_open = false;
          break;
        }
        QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("cmd", *event.command)}), "command from the local user");
        if (*event.command == HostCommand::NewCode) {
          co_await new_code(link, c);
          co_return Result<void>{};
        }
        // At most one rekey is under way on a connection. The sessions are still told to end
        // below, whether the request is sent now or queued.
        if (link.previous.rekey_pending) {
          c.queued_rekey = true;
        } else {
          // Set before the write, so if sending fails the flag survives in HostLink and the next
          // registration asks for the new secret. previous.code has a value here, since
          // await_registration() stored it before serve() began.
          link.previous.rekey_pending = true;
          if (auto sent = co_await send_rekey(c, link.previous.code->secret); !sent) co_return sent;
        }
        // Sent after the rekey request was written. When that write fails, serve() has returned
        // already, and the sessions end with the connection's task group instead.
        c.end_signal.send(HostCommand::KickAll);
        break;
      }
    }
  }
}

}  // namespace

void set_server_state(StatusCell& status, const ServerState& state) {
  status.modify_if([&](HostStatus& s) {
    // Compared before the assignment below, after which both sides would be equal. A different
    // Problem counts only while disconnected.
    const bool changed = s.server.kind != state.kind ||
                         (state.kind == ServerState::Kind::disconnected && s.server.problem != state.problem);
    s.server = state;
    return changed;
  });
}

Awaitable<Result<void>> link_host_loop(HostLink& link) {
  auto& previous = link.previous;
  // A new secret can only be asked for a code the host still has; after NewCode there is none, and
  // the server is asked for a fresh one.
  const bool rekey = previous.rekey_pending && previous.code.has_value();
  proto::ServerRequest registration{proto::ServerRequest::Register{previous.code, link.can_save, rekey}};
  auto connected = co_await link.connector->connect(std::move(registration));
  if (!connected) co_return std::unexpected(std::move(connected).error());
  std::shared_ptr<ServerConnection> conn = std::move(*connected);
  // However the connection ends (a cancelled runner included), it closes.
  struct CloseAtEnd {
    // Declared before the task group, so on cancellation the group is destroyed first and the
    // connection is closed after it.
    std::shared_ptr<ServerConnection> conn;
    ~CloseAtEnd() { conn->close(0, ""); }
  } close_at_end{conn};

  auto ex = co_await base::asio::this_coro::executor;
  // The reader and every session end with the connection, however it ends.
  base::TaskGroup tasks(ex);
  auto [msg_tx, messages] = base::channel<ServerMsg>(ex, kServerMsgQueue);
  tasks.spawn(server_msg_reader(ControlSource{conn}, std::move(msg_tx)), "server message reader");

  Result<void> result;
  // Kept outside the branch below because it must stay open until the sessions that use it have
  // ended.
  std::shared_ptr<lanes::LaneRouter> router;
  if (auto code = co_await await_registration(link, conn, messages); !code) {
    // A failed registration doesn't return here: the reader is already running and has to go
    // through the shutdown below.
    result = std::unexpected(std::move(code).error());
  } else {
    QLOG_INFO_F(kLog, code_field(*code), "host connected to the server");
    set_server_state(*link.status, ServerState{ServerState::Kind::connected, std::nullopt});
    router = conn->make_router(ex, *link.clock);
    // Direct connections arrive on this connection's socket; without an
    // acceptor the sessions stay on the relay.
    std::shared_ptr<direct::DirectHost> direct_host;
    if (auto made = conn->make_direct_host(ex, *link.clock)) {
      direct_host = std::move(*made);
      tasks.spawn(direct::DirectHost::accept_loop(direct_host), "direct accept loop");
    } else {
      QLOG_WARN(kLog, "direct paths are unavailable: {:#}", made.error());
    }
    auto [ended_tx, ended_rx] = base::unbounded_channel<std::uint64_t>(ex);
    // Only the signal's sender is kept; each session subscribes its own receiver. This object goes
    // out of scope before the task group is closed, which drops the sender and so closes the
    // signal for sessions still running.
    Connected c{conn,
                router,
                std::move(direct_host),
                *code,
                base::watch<std::optional<HostCommand>>(ex, std::nullopt).first,
                tasks.spawner(),
                std::move(ended_tx),
                std::move(ended_rx)};
    result = co_await serve(link, c, messages);
  }
  // No message is taken any more, so the queue closes first. Then the reader, the accept loop and
  // the remaining sessions are ended and awaited, and only after that the router they may use is
  // closed.
  messages.close();
  co_await tasks.close();
  if (router) router->close();
  co_return result;
}

}  // namespace quillet::link::host
