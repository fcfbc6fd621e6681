// The launcher's desktop shortcut: "<name>.desktop" in the user's desktop
// folder.
#pragma once

#include <string>
#include <vector>

namespace sorvel::platform {

// The entry's file name for a display name from the server: '/', NUL and a
// leading '.' become '_', so the name can't leave the desktop or hide.
[[nodiscard]] std::string desktop_entry_file_name(const std::string& name);
// Whether the desktop has an entry named `name`.
[[nodiscard]] bool DesktopEntryExists(const std::string& name);
// Writes an entry that starts `target` with `arguments` in `folder`, shown as
// `name` with the picture `icon`. False when there is no desktop folder or
// the file can't be written.
[[nodiscard]] bool CreateDesktopEntry(const std::string& target, const std::string& folder,
                                      const std::vector<std::string>& arguments, const std::string& name,
                                      const std::string& icon);
// The text of such an entry (for tests and for CreateDesktopEntry).
[[nodiscard]] std::string desktop_entry_text(const std::string& target, const std::string& folder,
                                             const std::vector<std::string>& arguments, const std::string& name,
                                             const std::string& icon);

}  // namespace sorvel::platform
