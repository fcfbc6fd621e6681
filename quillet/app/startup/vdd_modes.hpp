// The one-shot modes that install and remove the virtual display: the
// settings file and the install record, for root only. Nothing else is
// installed: the X server's RandR 1.5 is the driver.
#pragma once

namespace quillet::startup {

// --install-vdd: 0 installed, 1 failed.
[[nodiscard]] int run_install_vdd();
// --uninstall-vdd: 0 removed or nothing to remove, 1 failed.
[[nodiscard]] int run_uninstall_vdd();

}  // namespace quillet::startup
