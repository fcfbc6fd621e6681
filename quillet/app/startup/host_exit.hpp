// What the host process's stop leaves to the virtual displays.
#pragma once

namespace quillet::startup {

// Stops the virtual display manager; it has no thread of its own yet, so
// this returns at once.
void shutdown_virtual_displays();

}  // namespace quillet::startup
