#include "quillet/link/controller/session_events.hpp"

namespace quillet::link::controller {
namespace {

template <class E>
nlohmann::json name_or_number(std::optional<std::string_view> name, E value) {
  if (name) return std::string(*name);
  return static_cast<std::uint32_t>(value);
}

nlohmann::json display_json(const proto::DisplayInfo& d) {
  return {{"index", d.index}, {"name", d.name},     {"x", d.x},
          {"y", d.y},         {"width", d.width},   {"height", d.height},
          {"primary", d.primary}};
}

}  // namespace

nlohmann::json hello_event(const proto::HostHello& hello) {
  nlohmann::json displays = nlohmann::json::array();
  for (const auto& d : hello.displays) displays.push_back(display_json(d));
  nlohmann::json codecs = nlohmann::json::array();
  for (auto c : hello.codecs) codecs.push_back(name_or_number(proto::codec_name(c), c));
  nlohmann::json actions = nlohmann::json::array();
  for (auto a : hello.actions) actions.push_back(name_or_number(proto::system_action_name(a), a));
  nlohmann::json e;
  e["type"] = "hello";
  e["hostname"] = hello.hostname;
  e["os"] = hello.os;
  e["version"] = hello.version;
  e["displays"] = std::move(displays);
  e["current"] = hello.current_display;
  e["shown"] = hello.shown;
  e["maxStreams"] = hello.max_streams;
  e["codecs"] = std::move(codecs);
  e["platform"] = name_or_number(proto::platform_name(hello.platform), hello.platform);
  e["touch"] = hello.touch;
  e["actions"] = std::move(actions);
  return e;
}

nlohmann::json closed_event(const proto::Problem& problem, bool retry) {
  nlohmann::json e;
  e["type"] = "closed";
  e["problem"] = problem.to_json();
  e["retry"] = retry;
  return e;
}

}  // namespace quillet::link::controller
