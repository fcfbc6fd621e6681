// The relay server's state as the console page and the host's status show
// it: {"state":"connecting"}, {"state":"connected"} or
// {"state":"disconnected","reason":<Problem>}.
#pragma once

#include <nlohmann/json.hpp>

#include "quillet/base/error.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::link::relay {

using ServerState = ServerStatus;

// Both connecting, both connected, or both disconnected for equal Problems.
[[nodiscard]] bool same_server_state(const ServerState& a, const ServerState& b);

void write_problem(proto::JsonWriter& w, const proto::Problem& p);
void write_server_state(proto::JsonWriter& w, const ServerState& s);
// Exactly the three forms; a disconnected state needs its reason.
[[nodiscard]] base::Result<ServerState> read_server_state(const nlohmann::json& v);

}  // namespace quillet::link::relay
