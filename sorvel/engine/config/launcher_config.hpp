// Config.ini: what the launcher takes from the content server's copy, or
// from the copy built into the program when the server's can't be had.
#pragma once

#include <string>
#include <vector>
#include <string_view>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/config/ini_document.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/engine/launcher_state.hpp"

namespace sorvel::engine {

inline constexpr std::u16string_view kBuiltInDisplayName = u"Sorvel";

// The built-in Config.ini, its links on the content server `endpoints` names.
[[nodiscard]] std::string EmbeddedConfigIni(const Endpoints& endpoints);

// Reads [Launcher] into the settings; false, changing nothing, when none of
// Open, Name and UpgradeLink has a value.
[[nodiscard]] bool ParseLauncherConfig(LauncherSettings& settings, const std::string& text, base::LauncherLog& log);
// Takes the built-in text; false when even that can't be read.
[[nodiscard]] bool UseEmbeddedConfig(LauncherState& state, base::LauncherLog& log);
// Fetches Config.ini from the content server with `client`, else takes the
// built-in text; false when neither could be read.
[[nodiscard]] bool LoadRemoteConfig(LauncherState& state, HttpClient& client, base::LauncherLog& log);

// Fills the six game slots and their display records from the document:
// Game0 is always offered, Game1 when it says so or the "no_self_update"
// marker lies beside the launcher, Games 2-5 never. A slot whose folder or
// program paths would leave the game folder is not offered: such slots are
// returned by their names (the section's Name, else "GameN") to be shown.
std::vector<std::string> ReadGameEntries(LauncherState& state, const IniDocument& doc, base::LauncherLog& log);

// What the user is told about the slots refused for an unsafe path.
[[nodiscard]] std::string RefusedSlotsText(const std::vector<std::string>& names);

// Whether a DownloadLink is usable: an http(s) URL or a ".zip" name (any case).
[[nodiscard]] bool IsUsableDownloadLink(std::string_view link);

}  // namespace sorvel::engine
