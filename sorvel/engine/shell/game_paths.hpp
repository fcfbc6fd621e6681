// Where a game's program and the desktop shortcut lie.
#pragma once

#include <string>
#include <vector>

#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/platform/desktop_entry.hpp"

namespace sorvel::engine {

// `gameRoot` (ends with '/') + the entry's folder and '/' when it has one +
// its ExePath with the server's separators made local.
[[nodiscard]] std::string GameExePath(const std::string& gameRoot, const GameEntry& entry);

// The launcher's shortcut is "<name>.desktop" on the user's desktop.
[[nodiscard]] inline bool DesktopShortcutExists(const std::string& name) { return platform::DesktopEntryExists(name); }
[[nodiscard]] inline bool CreateDesktopShortcut(const std::string& target, const std::string& folder,
                                                const std::vector<std::string>& arguments, const std::string& name,
                                                const std::string& icon) {
  return platform::CreateDesktopEntry(target, folder, arguments, name, icon);
}

}  // namespace sorvel::engine
