// Where the machine-wide files of the program live: "/" on a real machine.
// Tests and the run script point it elsewhere with QUILLET_INSTALL_ROOT, so
// that an install mode run as root (or in a user namespace) writes into a
// folder of their own.
#pragma once

#include <filesystem>

namespace quillet::platform {

// QUILLET_INSTALL_ROOT when set and not empty, else "/".
[[nodiscard]] std::filesystem::path install_root();

// The program's machine-wide state folder: <install root>/var/lib/quillet.
[[nodiscard]] std::filesystem::path machine_state_dir();

}  // namespace quillet::platform
