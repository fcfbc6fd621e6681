// The session events the controller sends to the console page, in the
// page's JSON: each an object tagged by "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// {"type":"hello", hostname, os, version, displays, current, shown,
// maxStreams, codecs, platform, touch, actions}; codes without a name go as
// their numbers.
[[nodiscard]] nlohmann::json hello_event(const proto::HostHello& hello);

// {"type":"displays", displays, current, shown}; an empty shown list reads
// as [current].
[[nodiscard]] nlohmann::json displays_event(const proto::HostMsg::Displays& displays);

// {"type":"encoder", stream, codec, name, hardware, width, height}
[[nodiscard]] nlohmann::json encoder_event(const proto::EncoderInfo& info);

// {"type":"notice","kind":<name>} with the kind's own fields beside it.
[[nodiscard]] nlohmann::json notice_event(const proto::Notice& notice);

// {"type":"mic","state":<name>,"detail":<text or null>}; a state this
// version doesn't know shows as "unsupported".
[[nodiscard]] nlohmann::json mic_event(proto::MicState state, const std::optional<std::string>& detail);

// {"type":"privacy","state":<name>,"detail":<text or null>}; a state this
// version doesn't know shows as "unavailable".
[[nodiscard]] nlohmann::json privacy_event(proto::PrivacyState state, const std::optional<std::string>& detail);

// {"type":"clipboard","text":<text>}
[[nodiscard]] nlohmann::json clipboard_event(std::string text);

// The figures of one statistics tick.
struct StatsFigures {
  float fps = 0;
  float kbps = 0;
  std::optional<float> rtt_ms;
  std::optional<float> jitter_ms;
  float stall_pct = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t frames = 0;
  bool direct = false;
};

// {"type":"stats", fps, kbps, rttMs, jitterMs, stallPct, width, height,
// frames, direct}; the round trip and jitter are left out while unknown.
[[nodiscard]] nlohmann::json stats_event(const StatsFigures& s);

// {"type":"closed","problem":<Problem>,"retry":<bool>}
[[nodiscard]] nlohmann::json closed_event(const proto::Problem& problem, bool retry);

}  // namespace quillet::link::controller
