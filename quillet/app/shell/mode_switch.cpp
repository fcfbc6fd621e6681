#include "quillet/app/shell/mode_switch.hpp"

#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/run_events.hpp"
#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kModeLog{"quillet_lib"};
}  // namespace

void switch_mode(AppState& state) {
  if (!state.status.borrow().console_mode) return;
  QLOG_INFO_F(kModeLog, (base::log::Fields{base::log::field("mode", "Host")}), "switching mode");
  std::lock_guard lock(state.link_mutex);
  state.wipe_console_identity();
  // The console's connections watch this and end.
  state.status.modify([](StatusValue& v) {
    v.console_mode = false;
    v.console_server = link::relay::ServerState{link::relay::ServerState::Kind::connecting, std::nullopt};
  });
}

void on_main_window_event(Shell& shell, AppState& state, const WindowEvent& event,
                          const std::function<void(std::filesystem::path)>& remove_in_background) {
  if (event.label != kConsoleLabel || event.kind != WindowEventKind::Destroyed) return;
  if (!state.app_exiting) switch_mode(state);
  destroy_popouts(shell);
  // Every folder, the open host window's too: its removal fails for now and
  // the next start removes it.
  for (auto& dir : state.take_webview_dirs()) remove_in_background(std::move(dir));
}

}  // namespace quillet::shell
