// What the host process's stop leaves to the virtual displays.
#pragma once

namespace quillet::startup {

// Stops the virtual display manager, which first gives the local displays
// back; at most 5 s.
void shutdown_virtual_displays();

}  // namespace quillet::startup
