// The status task: turns every published change of the shared status into
// the tray's menu, picture and tooltip and the pages' events "host-status",
// "lang-changed" and "update-changed".
#pragma once

#include <functional>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/app/shell/shell.hpp"

namespace quillet::shell {

// Runs a pass at once and one after each change until the status closes.
// Holds the status's lock only to copy; failures of the shell are passed
// over. Each pass runs on the window loop, awaited for up to 5 s on `clock`
// without holding a thread of the runtime.
[[nodiscard]] base::Awaitable<void> status_task(Shell& shell, StatusWatcher watcher,
                                                std::function<config::UiLanguage()> language,
                                                base::Clock& clock = base::system_clock());

}  // namespace quillet::shell
