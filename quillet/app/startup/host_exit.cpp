/*
 * Hands the host process's stop on to the virtual displays' shutdown.
 */
#include "quillet/app/startup/host_exit.hpp"

#include "quillet/app/host/session/process_virtual_display.hpp"

namespace quillet::startup {

void shutdown_virtual_displays() { host::shutdown_virtual_display(); }

}  // namespace quillet::startup
