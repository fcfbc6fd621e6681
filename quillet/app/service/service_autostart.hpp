// The all-users service's autostart: its start at boot, and the desktop
// application's start at every user's sign-in. Neither is written on this
// system yet, so both fail "not available yet".
#pragma once

#include "quillet/base/error.hpp"

namespace quillet::service {

// Needs root.
[[nodiscard]] base::Result<void> set_service_autostart(bool on);
// The body of a tray's setAutostart in the host: the service's autostart,
// then the setting in config.toml.
[[nodiscard]] base::Result<void> apply_autostart_blocking(bool on);

}  // namespace quillet::service
