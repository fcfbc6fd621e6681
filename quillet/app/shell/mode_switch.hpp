// Leaving console mode: the identity wiped, the console's connections ended
// through the status, and what goes when the console window does.
#pragma once

#include <filesystem>
#include <functional>

#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

// To host mode; nothing when already there.
void switch_mode(AppState& state);

// The window-event handler: on the destruction of "main" it switches (unless
// the application exits), destroys the pop-outs and starts removing every
// recorded data folder, without waiting.
void on_main_window_event(Shell& shell, AppState& state, const WindowEvent& event,
                          const std::function<void(std::filesystem::path)>& remove_in_background);

}  // namespace quillet::shell
