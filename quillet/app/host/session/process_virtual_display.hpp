// The process's virtual display manager on the X server of $DISPLAY, and the
// start-up repair there. Sessions see the manager's record through
// Neighbours; the host start runs the repair before its first connection,
// and the process's stop shuts the manager down.
#pragma once

#include <memory>

#include "quillet/app/host/virtual_display/state.hpp"

namespace quillet::host {

using virtual_display::PrivacyStatus;
using virtual_display::VirtualDisplayManager;
using virtual_display::VirtualDisplayState;

// The install record, RandR 1.5 on $DISPLAY, and the service's host process
// or root.
[[nodiscard]] bool virtual_display_available();
// Made on first use; it lives as long as the process.
[[nodiscard]] std::shared_ptr<VirtualDisplayManager> virtual_display_manager();
void repair_virtual_display_at_startup();
// Stops the manager, which first restores the local displays; at most 5 s.
void shutdown_virtual_display();

}  // namespace quillet::host
