// The event loop's run events: an exit request from the last window closing
// is refused, so the application lives on without windows; the exit itself
// shuts down in order.
#pragma once

#include <filesystem>
#include <functional>

#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/shell.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::shell {

// The steps of the exit owned by other parts of the program; tests record
// them.
struct ExitSteps {
  std::function<void()> end_remote_control;         // the process's ending
  std::function<void()> shutdown_virtual_displays;
  std::function<void(const std::filesystem::path&, base::Duration)> remove_dir;  // remove_dir_with_retry
};

// On the event loop thread.
void on_run_event(Shell& shell, AppState& state, const RunEvent& event, const ExitSteps& steps);

// Destroys every "popout-…" window, without close requests; a window that
// can't be destroyed is passed over.
void destroy_popouts(Shell& shell);

// On the event loop: the pop-outs, the console window, then the tray.
void quit_app(Shell& shell);

}  // namespace quillet::shell
