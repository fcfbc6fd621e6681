// The all-users service's autostart: the unit enabled or disabled, and the
// desktop application's entry for every user's sign-in.
#pragma once

#include "quillet/base/error.hpp"

namespace quillet::service {

// Needs root: the unit and the entry are system files.
[[nodiscard]] base::Result<void> set_service_autostart(bool on);
// The body of a tray's setAutostart in the host: the service's autostart
// (asked of the service, which is root, when this host is its), then the
// setting in config.toml.
[[nodiscard]] base::Result<void> apply_autostart_blocking(bool on);

}  // namespace quillet::service
