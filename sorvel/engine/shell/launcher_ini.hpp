// launcher.ini beside the launcher: the zone the player chose last, kept
// across starts. Read as Windows' profile functions read such files.
#pragma once

#include <string>
#include <string_view>

namespace sorvel::engine {

// [Launcher] SelectedZone from `exeFolder` + "launcher.ini": 1 when its
// leading digits read 1, else 0 (also without the file, section or key).
// Section and key names ignore letter case.
[[nodiscard]] int ReadSelectedZone(const std::string& exeFolder);
// The same from the file's text.
[[nodiscard]] int SelectedZoneFromText(std::string_view text);
// Stores "1" for zone 1, else "0", changing only that one line (adding the
// key, or the section, when missing), through a temporary file and a rename.
// Nothing happens when the folder is empty.
void WriteSelectedZone(const std::string& exeFolder, int zone);

}  // namespace sorvel::engine
