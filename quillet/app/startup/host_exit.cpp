#include "quillet/app/startup/host_exit.hpp"

namespace quillet::startup {

void shutdown_virtual_displays() {}

}  // namespace quillet::startup
