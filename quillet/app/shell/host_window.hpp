// The host window: the small window showing this computer's control code.
#pragma once

#include <filesystem>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

inline constexpr std::string_view kHostLabel = "host";

// The host window's WindowSpec with its data folder; the language is the one of the
// moment, so a later switch leaves an open window's script alone.
[[nodiscard]] WindowSpec host_window_spec(std::filesystem::path data_dir, config::UiLanguage language);

// Opens the host window with a fresh data folder in `runtime_dir`, recorded
// before the window is built. A failure is logged and not retried.
void window_task(Shell& shell, AppState& state, const std::filesystem::path& runtime_dir,
                 config::UiLanguage language, base::Random& random = base::secure_random());

// Where the application's start shows it: on a runtime thread, which hands
// the window to the event loop.
void show_host_window(Shell& shell, AppState& state, std::filesystem::path runtime_dir);

}  // namespace quillet::shell
