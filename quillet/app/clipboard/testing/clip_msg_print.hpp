// For tests: clipboard pipe messages print in their debug form.
#pragma once

#include <ostream>

#include "quillet/app/clipboard/clip_pipe.hpp"

namespace quillet::clipboard {

inline void PrintTo(const Msg& m, std::ostream* os) { *os << clip_msg_debug(m); }

}  // namespace quillet::clipboard
