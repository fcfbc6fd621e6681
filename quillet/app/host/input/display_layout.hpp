// The host's displays as the controller sees them: Hello and Displays list
// them, and absolute mouse positions land on them. The list comes from the
// same monitor listing the capture uses, in the same order, so that display
// N of the Hello is the display that capture N shows.
#pragma once

#include <string_view>
#include <vector>

#include "quillet/proto/host_msg.hpp"

namespace quillet::input {

// Blocking: each call opens its own connection to the X server (`display`
// like ":1"; empty for $DISPLAY), so callers run it off the runtime's
// worker threads. Empty when the server can't be reached or listed.
[[nodiscard]] std::vector<proto::DisplayInfo> display_layout(std::string_view display = {});

}  // namespace quillet::input
