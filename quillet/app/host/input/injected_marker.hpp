// The mark every injected input record carries, so that the program's own
// watch on local input (privacy mode's blocker) lets its own input through
// and counts only the local user's.
#pragma once

#include <cstdint>

namespace quillet::input {

inline constexpr std::uint32_t kInjectedMarker = 0x51494E4A;  // "QINJ"

}  // namespace quillet::input
