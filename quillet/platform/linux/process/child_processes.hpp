// This process's own children, as /proc lists them: the web engine starts
// its helper processes itself and names none of them to us.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace quillet::platform {

// The children that still run whose process name starts with `name`; one
// that ended but wasn't reaped yet doesn't count.
[[nodiscard]] std::vector<pid_t> live_children(std::string_view name = {});

}  // namespace quillet::platform
