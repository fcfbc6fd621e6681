// Switching the program's language while it runs: the process's choice
// changes at once, is saved, and the status task announces it.
#pragma once

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/commands.hpp"

namespace quillet::shell {

// Saves even an unchanged language, and always refreshes the status, so
// that a page out of step catches up.
void switch_ui_language(ShellApp& app, config::UiLanguage language);

}  // namespace quillet::shell
