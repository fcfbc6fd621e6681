/*
 * Builds the JSON objects the console page receives from decoded host messages, statistics figures
 * and end reports. The functions share no state and work from their arguments alone, so they can
 * be called in any order. Codes without a known name are handled in two ways: codecs, actions and
 * platforms go out as numbers, while microphone and privacy states fall back to a known state.
 * Missing values differ as well: a missing detail becomes null, but an unknown round trip or
 * jitter leaves its key out.
 */
#include "quillet/link/controller/session_events.hpp"

#include <type_traits>
#include <vector>

namespace quillet::link::controller {
namespace {

// Gives the name as a JSON string, or the code's number when there is none: H264 becomes "h264",
// an unnamed code 9 becomes 9. The page must accept both types.
template <class E>
nlohmann::json name_or_number(std::optional<std::string_view> name, E value) {
  if (name) return std::string(*name);
  return static_cast<std::uint32_t>(value);
}

nlohmann::json display_json(const proto::DisplayInfo& d) {
  // The JSON library turns a list of pairs that each begin with a string into an object, not an
  // array.
  return {{"index", d.index}, {"name", d.name},     {"x", d.x},
          {"y", d.y},         {"width", d.width},   {"height", d.height},
          {"primary", d.primary}};
}

}  // namespace

nlohmann::json hello_event(const proto::HostHello& hello) {
  // Made as an array explicitly: a default JSON value is null, and an empty list would reach the
  // page as null instead of [].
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
  // Sent as it stands, unlike in displays_event: an empty list isn't replaced by the current
  // display here.
  e["shown"] = hello.shown;
  e["maxStreams"] = hello.max_streams;
  e["codecs"] = std::move(codecs);
  e["platform"] = name_or_number(proto::platform_name(hello.platform), hello.platform);
  e["touch"] = hello.touch;
  e["actions"] = std::move(actions);
  return e;
}

nlohmann::json displays_event(const proto::HostMsg::Displays& d) {
  nlohmann::json displays = nlohmann::json::array();
  for (const auto& info : d.displays) displays.push_back(display_json(info));
  nlohmann::json e;
  e["type"] = "displays";
  e["displays"] = std::move(displays);
  e["current"] = d.current;
  // With an empty list and current 2 the page gets [2].
  e["shown"] = d.shown.empty() ? std::vector<std::uint8_t>{d.current} : d.shown;
  return e;
}

nlohmann::json encoder_event(const proto::EncoderInfo& info) {
  nlohmann::json e;
  e["type"] = "encoder";
  e["stream"] = info.stream;
  e["codec"] = name_or_number(proto::codec_name(info.codec), info.codec);
  e["name"] = info.name;
  e["hardware"] = info.hardware;
  e["width"] = info.width;
  e["height"] = info.height;
  return e;
}

nlohmann::json notice_event(const proto::Notice& notice) {
  nlohmann::json e;
  e["type"] = "notice";
  e["kind"] = std::string(notice.text_form());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Chosen at compile time, because each kind has only its own fields and the other branches
        // wouldn't compile for it. A kind that matches no branch goes out with its type and kind
        // alone.
        if constexpr (std::is_same_v<T, proto::Notice::CaptureFailed> || std::is_same_v<T, proto::Notice::AudioFailed>) {
          e["detail"] = v.detail;
        } else if constexpr (std::is_same_v<T, proto::Notice::MissingPermissions>) {
          e["screen"] = v.screen;
          e["input"] = v.input;
        } else if constexpr (std::is_same_v<T, proto::Notice::Awdl>) {
          e["active"] = v.active;
        }
      },
      notice.value);
  return e;
}

nlohmann::json mic_event(proto::MicState state, const std::optional<std::string>& detail) {
  // Must come before the name lookup. SetupFailed serves as the highest known number, so a state
  // added after it would show as unsupported until this bound is raised.
  if (static_cast<std::uint32_t>(state) > static_cast<std::uint32_t>(proto::MicState::SetupFailed)) {
    state = proto::MicState::Unsupported;
  }
  nlohmann::json e;
  e["type"] = "mic";
  e["state"] = proto::mic_state_name(state);
  e["detail"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
  return e;
}

nlohmann::json privacy_event(proto::PrivacyState state, const std::optional<std::string>& detail) {
  const auto name = proto::privacy_state_name(state);
  nlohmann::json e;
  e["type"] = "privacy";
  // The lookup itself tells whether the state is known, so no range check is needed; the fallback
  // relies on Unavailable having a name.
  e["state"] = std::string(name ? *name : *proto::privacy_state_name(proto::PrivacyState::Unavailable));
  e["detail"] = detail ? nlohmann::json(*detail) : nlohmann::json(nullptr);
  return e;
}

nlohmann::json clipboard_event(std::string text) {
  nlohmann::json e;
  e["type"] = "clipboard";
  e["text"] = std::move(text);
  return e;
}

nlohmann::json stats_event(const StatsFigures& s) {
  nlohmann::json e;
  e["type"] = "stats";
  e["fps"] = s.fps;
  e["kbps"] = s.kbps;
  if (s.rtt_ms) e["rttMs"] = *s.rtt_ms;
  if (s.jitter_ms) e["jitterMs"] = *s.jitter_ms;
  e["stallPct"] = s.stall_pct;
  e["width"] = s.width;
  e["height"] = s.height;
  e["frames"] = s.frames;
  e["direct"] = s.direct;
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
