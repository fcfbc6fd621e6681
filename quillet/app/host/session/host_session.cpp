#include "quillet/app/host/session/host_session.hpp"

#include <malloc.h>

#include <utility>

#include "quillet/app/host/session/desktop_session.hpp"
#include "quillet/app/host/session/session_log.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/host/accept.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::host {
namespace {

using base::Awaitable;
using link::host::AcceptedSession;

// Releases the desktop session when the task is dropped before its own
// tear-down did.
struct ReleaseOnDrop {
  DesktopSession* session;
  ~ReleaseOnDrop() {
    if (session) drop_desktop_session(*session);
  }
};

// The link's part of the tear-down: the receive loop stopped, the link's
// own records released, and the writer given a moment to send what was
// queued (a Bye) and end its lanes.
Awaitable<void> stop_link(AcceptedSession& a, base::Clock& clock) {
  a.tasks.streams.cancel();
  co_await a.tasks.streams.wait();
  a.shared.reset();
  a.send.reset();
  for (auto& video : a.video) video = {};
  a.audio = {};
  a.tasks.direct.cancel();
  co_await a.tasks.direct.wait();
  co_await finish_writer(a.tasks.writer, clock);
}

}  // namespace

Awaitable<void> finish_writer(base::TaskHandle& writer, base::Clock& clock) {
  if (!writer.finished()) (void)co_await base::with_timeout(clock, kWriterFinishWait, writer.wait());
  writer.cancel();
  co_await writer.wait();
}

Awaitable<void> host_session_task(link::host::SessionStart start, std::shared_ptr<link::host::StatusCell> status,
                                  base::Clock& clock, Neighbours neighbours) {
  const std::uint64_t id = start.incoming.session_id;
  auto ex = co_await boost::asio::this_coro::executor;
  // The receive loop feeds the rate control from its start, so it exists
  // before the session is accepted.
  auto flow = std::make_shared<link::flow::SessionFlow>(clock);
  auto inputs = link::host::AcceptInputs::from(start, clock);
  inputs.feedback = flow;
  auto accepted = co_await link::host::accept_end_to_end(std::move(inputs));
  if (!accepted) {
    QLOG_WARN_F(kSessionLog, session_field(id), "controller not admitted: {:#}", accepted.error());
    co_return;
  }
  AcceptedSession& a = *accepted;
  if (a.known()) QLOG_INFO_F(kSessionLog, session_field(id), "a known controller connected");

  neighbours.virtual_displays->register_session(id);
  std::shared_ptr<InputSender> input;
  if (auto started = neighbours.input->start_input_thread(id)) {
    input = std::move(*started);
  } else {
    QLOG_WARN_F(kSessionLog, session_field(id), "can't start the input thread, this controller's input will be ignored: {}",
                started.error());
  }
  auto slot = std::make_shared<EndingSlot>(id, neighbours.ending);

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
      .pending = {id, {a.intro.name, start.incoming.peer.ip}, a.safety_code},
      .clock = &clock,
      .neighbours = neighbours,
      .ending = slot,
      .intro = a.intro,
      .flow = flow,
      .video = a.video,
      .audio_packets = a.audio,
      .mic_packets = a.mic,
      .files = a.files,
      .on_running = a.running,
      .input = std::move(input),
      .clipboard = neighbours.clipboard->make_handle(),
      .privacy_status = neighbours.virtual_displays->watch_status(ex),
      .display_changes = neighbours.virtual_displays->watch_displays(ex),
      .mic_holder = neighbours.mic->watch_holder(ex),
  };
  ReleaseOnDrop release{&desktop};
  const base::Result<void> ended = co_await run_desktop_session(desktop);

  if (desktop.input) {
    desktop.input->stop();
    desktop.input.reset();
  }
  for (auto& slot : desktop.pipelines) {
    if (auto pipeline = std::exchange(slot, std::nullopt)) {
      co_await stop_pipeline(std::move(*pipeline), neighbours.encoders->blocking());
    }
  }
  if (desktop.audio) {
    neighbours.audio->unsubscribe(*desktop.audio);
    desktop.audio.reset();
  }
  if (desktop.mic) {
    neighbours.mic->stop(*desktop.mic);
    desktop.mic.reset();
  }
  release.session = nullptr;
  drop_desktop_session(desktop);
  a.files->close();
  co_await stop_link(a, clock);
  if (ended) {
    QLOG_INFO_F(kSessionLog, session_field(id), "session ended");
  } else {
    QLOG_WARN_F(kSessionLog, session_field(id), "session failed: {:#}", ended.error());
  }
  // Removes the session from the router.
  a.tasks.lanes.reset();
  slot->report(ended.has_value());
}

namespace {

Awaitable<void> serve_session(link::host::SessionStart start, std::shared_ptr<link::host::StatusCell> status,
                              base::Clock& clock) {
  co_await host_session_task(std::move(start), std::move(status), clock);
  // The session's task and all it held are gone by now: what the session's
  // threads freed goes back to the system instead of staying in their
  // arenas until another session happens to reuse it.
  ::malloc_trim(0);
}

}  // namespace

link::host::HostSessionFactory host_sessions(std::shared_ptr<link::host::StatusCell> status, base::Clock& clock) {
  return [status = std::move(status), &clock](link::host::SessionStart start) -> Awaitable<void> {
    return serve_session(std::move(start), status, clock);
  };
}

}  // namespace quillet::host
