// The session events the controller sends to the console page, in the
// page's JSON: each an object tagged by "type".
#pragma once

#include <nlohmann/json.hpp>

#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// {"type":"hello", hostname, os, version, displays, current, shown,
// maxStreams, codecs, platform, touch, actions}; codes without a name go as
// their numbers.
[[nodiscard]] nlohmann::json hello_event(const proto::HostHello& hello);

// {"type":"closed","problem":<Problem>,"retry":<bool>}
[[nodiscard]] nlohmann::json closed_event(const proto::Problem& problem, bool retry);

}  // namespace quillet::link::controller
