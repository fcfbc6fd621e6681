// The virtual screen of an X server: its root window, which spans every
// monitor.
#pragma once

#include <memory>
#include <string>

#include "quillet/app/host/input/input_records.hpp"

namespace quillet::platform::x11 {

// Reads the root window's size at every call on a connection of its own,
// made again after a loss; 1 × 1 at the origin while there is no server.
// `display` like ":1"; empty for $DISPLAY.
[[nodiscard]] std::unique_ptr<input::VirtualScreen> root_window_screen(std::string display = {});

}  // namespace quillet::platform::x11
