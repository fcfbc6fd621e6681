// The console window "main": the user's working window in console mode.
#pragma once

#include <filesystem>
#include <string_view>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/shell.hpp"
#include "quillet/base/random.hpp"

namespace quillet::shell {

inline constexpr std::string_view kConsoleLabel = "main";

// "Quillet Console" in the language.
[[nodiscard]] std::string_view console_window_title(config::UiLanguage language);

// Undecorated: the page draws its own title bar and drags the window from
// it. Sessions are opened on purpose, so their media plays without a
// gesture.
[[nodiscard]] WindowSpec console_window_spec(std::filesystem::path data_dir, config::UiLanguage language,
                                             PopupHandler on_popup);

// Opens "main" with a fresh data folder in `runtime_dir`, recorded before
// the window is built, and focuses it; a failure is logged. The window is
// built on the loop, later: the caller doesn't wait for it. Clears
// `console_opening` once it is built or failed.
void open_console_window(Shell& shell, AppState& state, const std::filesystem::path& runtime_dir,
                         base::Random& random = base::secure_random());

}  // namespace quillet::shell
