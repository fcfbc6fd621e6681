// The host session's log target and its common fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::host {

inline const base::log::Target kSessionLog{"quillet_lib::host::session"};

[[nodiscard]] inline base::log::Fields session_field(std::uint64_t id) {
  return {base::log::field("session_id", id)};
}

// "[display:max_short, ...]"
[[nodiscard]] inline std::string view_text(const std::vector<proto::StreamView>& view) {
  // Display 0 at 1080 and display 1 at 720 give "[0:1080, 1:720]"; an empty view gives "[]".
  std::string out = "[";
  for (const auto& v : view) {
    // Anything longer than the opening bracket means an entry came before, so no comma leads or
    // trails.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}:{}", v.display, v.max_short);
  }
  return out + "]";
}

}  // namespace quillet::host
