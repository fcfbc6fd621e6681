// Thread names keep the design's wording but fit the 15 bytes Linux allows.
#pragma once

#include <string>
#include <string_view>

namespace quillet::base {

// "quillet-virtual-display" → "q-virtual-displ", "quillet-capture-12" →
// "q-capture-12": the "quillet-" prefix shortens to "q-", and when the name is
// still too long its middle is cut so that a numeric suffix survives.
[[nodiscard]] std::string linux_thread_name(std::string_view design_name);
// Names the calling thread.
void set_thread_name(std::string_view design_name);

}  // namespace quillet::base
