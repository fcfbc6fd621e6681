// The release of a desktop session. Every registration goes by its own step,
// in an order that lets queued messages leave, stops what reads the
// session's records before they go, and reports the controller to the end
// of remote control last.
#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/host/session/desktop_session.hpp"

namespace quillet::host {

void drop_desktop_session(DesktopSession& s) {
  // The send queues finish once the last producer's handle went: this one,
  // then whatever a stream still holds.
  s.send.reset();
  // The media channels close with their last sender, waking the writer.
  for (auto& video : s.video) video = {};
  s.audio_packets = {};
  s.displays.clear();
  s.view.clear();
  // The streams' encoders are told to stop and left to end on their own.
  for (auto& pipeline : s.pipelines) pipeline.reset();
  if (s.flow) {
    for (std::size_t i = 0; i < link::flow::SessionFlow::kStreams; ++i) s.flow->stream(i)->wake();
    s.flow.reset();
  }
  if (s.input) {
    s.input->stop();
    s.input.reset();
  }
  if (s.audio) {
    s.neighbours.audio->unsubscribe(*s.audio);
    s.audio.reset();
  }
  s.offering = {};
  // The controller's files placed here go with the session.
  if (s.clipboard) clipboard::withdraw_clipboard_offer(*s.clipboard);
  s.clipboard.reset();
  s.mic_packets.reset();
  if (s.mic) {
    s.neighbours.mic->stop(*s.mic);
    s.mic.reset();
  }
  s.privacy_status.reset();
  s.display_changes.reset();
  s.mic_holder.reset();
  s.neighbours.virtual_displays->unregister_session(s.session_id);
  if (s.holds_power) {
    s.neighbours.power->clear_power_request();
    s.holds_power = false;
  }
  s.ending.reset();
}

}  // namespace quillet::host
