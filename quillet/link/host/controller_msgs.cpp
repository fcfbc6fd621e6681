/*
 * Pulls frames from a merged lane until one decodes to a message that is known here and allowed on
 * that lane, then applies it. dispatch() takes the message through a fixed series of steps:
 * liveness, late input, direct offers, file transfer. A step either consumes the message or lets
 * it go on, and what is left is converted to a HostEvent. The late-input flag stays in the
 * dispatch object, so a call depends on the ones before it.
 */
#include "quillet/link/host/controller_msgs.hpp"

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/proto/decode_error.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

}  // namespace

base::Awaitable<base::Result<std::optional<proto::ControllerMsg>>> recv_controller_msg(ControllerLane& lane) {
  for (;;) {
    auto next = co_await lane.merger.next_frame();
    if (!next) co_return std::unexpected(std::move(next).error());
    if (std::holds_alternative<merge::MergeOutput::End>(next->value)) co_return std::nullopt;
    auto* frame = std::get_if<merge::MergeOutput::Frame>(&next->value);
    if (frame == nullptr) continue;  // only video lanes report losses
    auto decoded = proto::ControllerMsg::decode(frame->plaintext);
    if (!decoded) co_return std::unexpected(proto::to_error(decoded.error()));
    if (auto* skipped = std::get_if<proto::Skipped>(&*decoded)) {
      QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("variant", skipped->variant.value_or(0))}),
                   "skipping a message from a newer peer");
      continue;
    }
    auto& msg = std::get<proto::ControllerMsg>(*decoded);
    if (auto lane_ok = proto::check_lane(msg, lane.lane); !lane_ok) co_return std::unexpected(std::move(lane_ok).error());
    co_return std::move(msg);
  }
}

std::optional<HostEvent> ControllerDispatch::dispatch(proto::ControllerMsg msg) {
  // Stamped before any filtering, so even input dropped as late counts as a sign of life.
  if (last_heard) note_controller_alive(*last_heard, *clock);
  if (auto* input = std::get_if<proto::ControllerMsg::Input>(&msg.value)) {
    // Input is observed while dropping too, because that is how the flag learns it is on time
    // again. On time, late, late, on time delivers the events, one ReleaseAll, nothing, the
    // events. Without an input clock nothing is late.
    const bool late = input_clock && input_clock->observe(input->t, clock->now());
    if (!late) {
      dropping_late_input = false;
    } else if (dropping_late_input) {
      return std::nullopt;
    } else {
      QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("session_id", session_id)}),
                  "dropping input that arrived too late");
      dropping_late_input = true;
      // Keys and buttons held on the host are released once.
      input->events = {proto::InputEvent{proto::InputEvent::ReleaseAll{}}};
    }
  }
  // An offer the inbox doesn't accept is lost, so the lane isn't held up by the direct-path task.
  if (auto* direct = std::get_if<proto::ControllerMsg::Direct>(&msg.value)) {
    (void)offers.try_send(std::move(direct->offer));
    return std::nullopt;
  }
  auto served = link::files::serve_controller_file_msg(files.get(), msg);
  if (auto* offer = std::get_if<link::files::PeerOffer>(&served)) {
    return HostEvent{HostEvent::FilesOffer{std::move(*offer)}};
  }
  if (std::holds_alternative<link::files::FileMsgConsumed>(served)) return std::nullopt;
  // The controller's text replaced our files on its clipboard: they are
  // no longer awaited there.
  if (files && std::holds_alternative<proto::ControllerMsg::Clipboard>(msg.value)) files->set_ready();
  return host_event_from_controller_msg(std::move(msg));
}

}  // namespace quillet::link::host
