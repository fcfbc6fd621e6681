#include "quillet/app/host/session/host_session.hpp"

#include <utility>

#include "quillet/app/host/session/desktop_session.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/host/accept.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::session"};

using base::Awaitable;
using link::host::AcceptedSession;

base::log::Fields session_field(std::uint64_t id) { return {base::log::field("session_id", id)}; }

// The link's part of the tear-down: the producers' handles released (the
// send queues finish), the receive loop stopped, and the writer given a
// moment to send what was queued (a Bye) and end its lanes.
Awaitable<void> stop_link(AcceptedSession& a, base::Clock& clock) {
  a.send.reset();
  a.files->close();
  for (auto& video : a.video) video = {};
  a.audio = {};
  a.tasks.streams.cancel();
  co_await a.tasks.streams.wait();
  a.shared.reset();
  if (!a.tasks.writer.finished()) {
    (void)co_await base::with_timeout(clock, kWriterFinishWait, a.tasks.writer.wait());
  }
  a.tasks.writer.cancel();
  co_await a.tasks.writer.wait();
}

}  // namespace

Awaitable<void> host_session_task(link::host::SessionStart start, std::shared_ptr<link::host::StatusCell> status,
                                  base::Clock& clock) {
  const std::uint64_t id = start.incoming.session_id;
  auto inputs = link::host::AcceptInputs::from(start, clock);
  auto accepted = co_await link::host::accept_end_to_end(std::move(inputs));
  if (!accepted) {
    QLOG_WARN_F(kLog, session_field(id), "controller not admitted: {:#}", accepted.error());
    co_return;
  }
  AcceptedSession& a = *accepted;
  if (a.known()) QLOG_INFO_F(kLog, session_field(id), "a known controller connected");

  std::optional<base::Result<void>> ended;
  {
    DesktopSession desktop{
        .session_id = id,
        .send = *a.send,
        .last_heard = a.last_heard,
        .confirmation = std::move(*a.confirmation),
        .control_events = std::move(a.control_events),
        .bulk_events = std::move(a.bulk_events),
        .end_signal = std::move(start.end_signal),
        .writer_outcome = std::move(a.tasks.writer_outcome),
        .status = status,
        .pending = {id, a.intro.name, a.intro.os, proto::ip_text(start.incoming.peer.ip)},
        .clock = &clock,
    };
    ended = co_await run_desktop_session(desktop);
  }
  co_await stop_link(a, clock);
  if (*ended) {
    QLOG_INFO_F(kLog, session_field(id), "session ended");
  } else {
    QLOG_WARN_F(kLog, session_field(id), "session failed: {:#}", ended->error());
  }
  // Removes the session from the router.
  a.tasks.lanes.reset();
}

link::host::HostSessionFactory host_sessions(std::shared_ptr<link::host::StatusCell> status, base::Clock& clock) {
  return [status = std::move(status), &clock](link::host::SessionStart start) -> Awaitable<void> {
    return host_session_task(std::move(start), status, clock);
  };
}

}  // namespace quillet::host
