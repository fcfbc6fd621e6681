// The tray's menu and what its items do.
#pragma once

#include <string_view>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/desktop.hpp"

namespace quillet::shell {

// The title, disabled, then "Quit" in the UI language.
[[nodiscard]] TrayMenu build_tray(config::UiLanguage language);

// Runs the action the identifier names; an unknown one does nothing. On the
// caller's thread; blocking work goes to threads of its own.
void on_tray_menu_event(Desktop& app, std::string_view id);

// Stops the host service for its client, releases the host and the console's
// identity and asks the shell to exit with 0.
void quit_application(Desktop& app);

}  // namespace quillet::shell
