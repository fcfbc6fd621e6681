// What the controller makes of a host's Hello before the console sees it:
// the gaps an older host leaves filled, and what a newer host names that
// this version can't use left out.
#pragma once

#include "quillet/proto/host_msg.hpp"

namespace quillet::link::controller {

// The most video streams a session shows.
inline constexpr std::uint8_t kMaxStreams = 4;

// shown empty -> [current]; maxStreams 0 -> 1 and above 4 -> 4; unknown
// codecs and system actions removed, the rest in order; an unknown platform
// reported as linux. Everything else passes unchanged.
[[nodiscard]] proto::HostHello adjust_hello(proto::HostHello hello);

}  // namespace quillet::link::controller
