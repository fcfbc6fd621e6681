/*
 * Turns a decoded controller message into the event for the desktop session, or into nothing.
 * host_event_from_controller_msg() visits the message's variant with Convert, which has one
 * overload for each kind. Limits and the filter for unknown input are applied there, and no state
 * is kept between calls.
 */
#include "quillet/link/host/host_event.hpp"

#include <algorithm>
#include <utility>

#include "quillet/base/log.hpp"

namespace quillet::link::host {
namespace {

const base::log::Target kLog{"quillet_link::host"};

// A newer controller's button, touch phase or system action decodes to a
// number without a name here: such an event can't be injected.
bool known_input(const proto::InputEvent& e) {
  if (const auto* b = std::get_if<proto::InputEvent::MouseButton>(&e.value)) return proto::known_name(b->button).has_value();
  if (const auto* t = std::get_if<proto::InputEvent::Touch>(&e.value)) return proto::known_name(t->phase).has_value();
  if (const auto* s = std::get_if<proto::InputEvent::System>(&e.value)) return proto::known_name(s->action).has_value();
  return true;
}

struct Convert {
  // Unknown events are taken out and the rest still count: a ReleaseAll plus an unnamed button
  // leaves the ReleaseAll, the button alone gives no event. This keeps HostEvent::Input from being
  // empty.
  std::optional<HostEvent> operator()(proto::ControllerMsg::Input m) const {
    std::erase_if(m.events, [](const proto::InputEvent& e) { return !known_input(e); });
    if (m.events.empty()) return std::nullopt;
    return HostEvent{HostEvent::Input{std::move(m.events)}};
  }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::Settings& m) const {
    return HostEvent{HostEvent::Settings{m.settings.clamped()}};
  }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::RequestKeyframe& m) const {
    return HostEvent{HostEvent::Keyframe{m.after, m.stream}};
  }
  // Becomes a View of one stream, so the session has a single event for both ways of choosing what
  // to show.
  std::optional<HostEvent> operator()(const proto::ControllerMsg::SelectDisplay& m) const {
    return HostEvent{HostEvent::View{{proto::StreamView{m.index, 0}}}};
  }
  std::optional<HostEvent> operator()(proto::ControllerMsg::View m) const {
    // Only shortens: six streams keep the first four, while two stay two instead of being padded.
    if (m.streams.size() > kViewStreams) m.streams.resize(kViewStreams);
    return HostEvent{HostEvent::View{std::move(m.streams)}};
  }
  std::optional<HostEvent> operator()(proto::ControllerMsg::Clipboard m) const {
    // A text of exactly 1,048,576 bytes passes; a longer one is dropped whole, not cut.
    if (m.text.size() > kClipboardLimit) {
      QLOG_WARN_F(kLog, (base::log::Fields{base::log::field("len", m.text.size())}), "ignoring an oversized clipboard text");
      return std::nullopt;
    }
    return HostEvent{HostEvent::Clipboard{std::move(m.text)}};
  }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::Audio& m) const {
    return HostEvent{HostEvent::Audio{m.enabled}};
  }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::Mic& m) const {
    return HostEvent{HostEvent::Mic{m.enabled}};
  }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::Privacy& m) const {
    return HostEvent{HostEvent::Privacy{m.on}};
  }
  // std::visit needs an overload for every alternative, even for the kinds that deliver no event.
  std::optional<HostEvent> operator()(const proto::ControllerMsg::Direct&) const { return std::nullopt; }
  std::optional<HostEvent> operator()(const proto::ControllerMsg::File&) const { return std::nullopt; }
};

}  // namespace

std::optional<HostEvent> host_event_from_controller_msg(proto::ControllerMsg msg) {
  return std::visit(Convert{}, std::move(msg.value));
}

}  // namespace quillet::link::host
