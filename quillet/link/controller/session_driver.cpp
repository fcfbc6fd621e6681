#include "quillet/link/controller/session_driver.hpp"

#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/link/controller/ack_repeater.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/idle.hpp"
#include "quillet/link/controller/statistics_tick.hpp"
#include "quillet/link/controller/video_reports.hpp"
#include "quillet/link/files/copied_set.hpp"
#include "quillet/link/files/lane_reader.hpp"
#include "quillet/link/queue/writer.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kLog{"quillet_link::controller"};
const base::log::Target kSessionLog{"quillet_link::controller::session"};

using proto::Problem;
using Kind = Problem::Kind;

// Seals one frame and writes it on the lane's relay stream; the Control
// lane's frames also go to the direct path when there is one.
base::Awaitable<base::Result<void>> write_frame(const SessionContext& ctx, LaneOut& lane, Bytes frame,
                                                bool copy_direct) {
  auto sealed = crypto::seal_frame_to_bytes(lane.seal, std::move(frame));
  if (!sealed) co_return std::unexpected(std::move(sealed).error());
  const crypto::SharedBytes bytes = std::move(*sealed);
  if (copy_direct) ctx.session->paths().send_direct(bytes);
  co_return co_await queue::session_link_write(lane.stream, *bytes, *ctx.clock);
}

// Activity 5: the direct-path task until it returns; it never ends the
// session, which then stays on the relay path.
base::Awaitable<base::Result<void>> direct_path(std::optional<base::Awaitable<void>> task) {
  if (task) co_await std::move(*task);
  auto idled = co_await idle();
  co_return idled;
}

}  // namespace

bool retry_after(const Problem& problem) {
  switch (problem.kind) {
    case Kind::RateLimited:
    case Kind::HostKeyChanged:
    case Kind::PairingRequired:
    case Kind::PairingFailed:
    case Kind::PairingUnavailable:
    case Kind::PeerIncompatible:
    case Kind::Kicked:
    case Kind::CodeChanged:
      return false;
    default:
      return true;
  }
}

base::Awaitable<base::Result<void>> control_sender(const SessionContext& ctx, LaneOut& lane) {
  CommandQueue& commands = *ctx.commands;
  // Pushes after the sender is gone, however it went, fail as SessionEnded.
  struct CloseQueue {
    CommandQueue& commands;
    ~CloseQueue() { commands.close(); }
  } close_queue{commands};
  for (;;) {
    auto next = commands.next_frame();
    if (std::holds_alternative<NextFrame::Closed>(next.value)) break;
    if (std::holds_alternative<NextFrame::Empty>(next.value)) {
      co_await commands.woken();
      continue;
    }
    auto written = co_await write_frame(ctx, lane, std::move(std::get<Bytes>(next.value)), true);
    if (!written) co_return written;
  }
  lane.stream.finish();
  if (commands.overflowed()) co_return std::unexpected(Problem::failed("controller command queue overflow").to_error());
  co_return base::Result<void>{};
}

base::Awaitable<base::Result<void>> bulk_sender(const SessionContext& ctx, base::Receiver<Bytes>& frames,
                                                LaneOut& lane) {
  // The direct path carries only the Control lane: a Bulk frame there would
  // fail the host's check of that lane.
  while (auto frame = co_await frames.recv()) {
    auto written = co_await write_frame(ctx, lane, std::move(*frame), false);
    if (!written) co_return written;
  }
  lane.stream.finish();
  auto idled = co_await idle();
  co_return idled;
}

base::Awaitable<base::Result<void>> clipboard_watch(const SessionContext& ctx,
                                                   std::shared_ptr<console::ClipboardAccess> clipboard,
                                                   std::shared_ptr<std::atomic<bool>> sync,
                                                   std::optional<base::Sender<Bytes>> out) {
  if (!clipboard || !sync || !out) {
    auto idled = co_await idle();
    co_return idled;
  }
  for (;;) {
    co_await ctx.clock->sleep_for(kClipboardPollPause);
    auto change = clipboard->poll();
    // Taken either way: a change made while sync is off is never sent later.
    if (!change || !sync->load()) continue;
    if (auto* text = std::get_if<std::string>(&*change)) {
      // The host is no longer offered our files.
      if (ctx.files) ctx.files->set_ready();
      send_clipboard_update(*out, std::move(*text));
    } else if (ctx.files) {
      // The set is made on the files pool; the other activities go on.
      auto offering = files::offer_copied_files(ctx.files, std::get<std::vector<std::string>>(std::move(*change)));
      co_await std::move(offering);
    }
  }
}

base::Awaitable<base::Result<void>> file_errors(const SessionContext& ctx,
                                               base::Receiver<files::FileFailure> failures) {
  while (auto failure = co_await failures.recv()) {
    (void)ctx.console->send_event(
        console::SessionEvent{console::SessionEvent::FileError{std::move(failure->name), failure->error}});
  }
  auto idled = co_await idle();
  co_return idled;
}

void send_clipboard_update(base::Sender<Bytes>& bulk, std::string text) {
  if (text.empty() || text.size() > kClipboardTextLimit) return;
  Bytes frame = proto::ControllerMsg{proto::ControllerMsg::Clipboard{std::move(text)}}.encode_frame();
  if (bulk.try_send(std::move(frame)) == base::TrySend::full) {
    QLOG_WARN(kLog, "the clipboard lane is busy (slow network), dropped this clipboard update");
  }
}

base::Awaitable<void> send_loop(SessionParts& parts) {
  SessionContext& ctx = parts.ctx;
  QLOG_INFO_F(kSessionLog, (base::log::Fields{base::log::field("sid", ctx.sid)}), "session started");
  ctx.stats = std::make_shared<SessionStats>(ctx.clock->now());
  // However the driver ends, aborted included, the file transfer ends too.
  struct CloseFiles {
    std::shared_ptr<link::files::Files> record;
    ~CloseFiles() {
      if (record) record->close();
    }
  } close_files{ctx.files};
  auto ex = co_await boost::asio::this_coro::executor;
  auto [failures_tx, failures_rx] = base::unbounded_channel<files::FileFailure>(ex);
  if (ctx.files) ctx.files->set_failure_sink(std::move(failures_tx));
  // Stopped when the driver ends, however it ends.
  base::TaskHandle file_lanes;
  if (ctx.files && parts.file_lanes) {
    file_lanes = base::spawn(ex, files::file_lane_task(ctx.files, std::move(*parts.file_lanes)), "file lanes");
  }

  Problem problem;
  {
    // In activity order. Waiting here, select gives each activity its turn
    // from a random start, so a busy one can't starve the rest; the first
    // to end takes the others down with it.
    std::vector<base::Awaitable<base::Result<void>>> activities;
    activities.push_back(recv_loop(parts.receive, ctx));
    activities.push_back(statistics_tick(ctx));
    activities.push_back(ack_repeater(ctx));
    activities.push_back(video_reports(ctx));
    activities.push_back(clipboard_watch(ctx, parts.receive.clipboard, parts.receive.clipboard_sync,
                                         std::move(parts.clipboard_out)));
    activities.push_back(direct_path(std::move(parts.direct)));
    activities.push_back(mic_sender(parts.mic, ctx));
    activities.push_back(file_errors(ctx, std::move(failures_rx)));
    activities.push_back(control_sender(ctx, parts.control));
    activities.push_back(bulk_sender(ctx, parts.bulk_frames, parts.bulk));
    auto ended = co_await base::select(std::move(activities));
    problem = ended.value ? Problem::of(Kind::SessionEnded) : Problem::from_error(ended.value.error());
  }
  if (ctx.files) ctx.files->close();
  file_lanes.cancel();

  const bool retry = retry_after(problem);
  QLOG_INFO_F(kSessionLog, (base::log::Fields{base::log::field("sid", ctx.sid), base::log::field("retry", retry)}),
              "session ended: {}", problem.text());
  if (!ctx.console->send_event(console::SessionEvent{console::SessionEvent::Closed{problem, retry}})) {
    QLOG_WARN_F(kSessionLog, (base::log::Fields{base::log::field("sid", ctx.sid)}),
                "couldn't tell the console that the session ended");
  }
  parts.file_peer.reset();
}

base::Awaitable<void> session_task(SessionParts parts) {
  // However the task ends, aborted before the driver began included, pushes
  // fail from then on.
  struct CloseQueue {
    CommandQueue& commands;
    ~CloseQueue() { commands.close(); }
  } close_queue{*parts.ctx.commands};
  // The session start inserts this task's entry right after spawning it,
  // under the sessions lock: the task's first step waits its turn on the
  // runtime, so that it never runs into that lock on the starter's thread.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await send_loop(parts);
  { auto gone = parts.shared->remove_session(parts.ctx.sid); }
  parts.lanes.reset();
}

}  // namespace quillet::link::controller
