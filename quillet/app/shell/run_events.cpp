/*
 * Handles the event loop's run events and takes down the windows the application opened. An exit
 * request is at most refused and changes no state. The exit event runs the whole shutdown, in
 * which the link is released before the remote control ends, and the windows go before their
 * folders.
 */
#include "quillet/app/shell/run_events.hpp"

#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/popout_windows.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/app/shell/webview_dirs.hpp"

namespace quillet::shell {
namespace {


void destroy_console_window(Shell& shell) {
  if (shell.exists(kConsoleLabel)) (void)shell.destroy(kConsoleLabel);
}

void shut_down(Shell& shell, AppState& state, const ExitSteps& steps) {
  // Set first, so that it already reads true while the later steps run.
  state.app_exiting = true;
  state.release_link();
  steps.end_remote_control();
  steps.shutdown_virtual_displays();
  destroy_popouts(shell);
  destroy_console_window(shell);
  // Taken under the lock, removed after it: a removal may wait seconds.
  for (const auto& dir : state.take_webview_dirs()) steps.remove_dir(dir, kExitRemoveLimit);
}

}  // namespace

void on_run_event(Shell& shell, AppState& state, const RunEvent& event, const ExitSteps& steps) {
  if (const auto* request = std::get_if<ExitRequested>(&event)) {
    // Without a code the last window went: the application stays.
    if (!request->code && request->prevent) request->prevent();
    return;
  }
  shut_down(shell, state, steps);
}

void destroy_popouts(Shell& shell) {
  for (const auto& label : shell.labels_with_prefix(kPopoutPrefix)) {
    // The bare prefix counts too. The labels are a separate list, so destroying windows doesn't
    // disturb the loop.
    if (label.size() >= kPopoutPrefix.size() && label.starts_with(kPopoutPrefix)) (void)shell.destroy(label);
  }
}

void quit_app(Shell& shell) {
  destroy_popouts(shell);
  destroy_console_window(shell);
  shell.remove_tray(kTrayId);
}

}  // namespace quillet::shell
