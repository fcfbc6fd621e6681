/*
 * Turns Config.ini text into the launcher's settings and its game slots. LoadRemoteConfig tries
 * the content server's copy first and falls back to UseEmbeddedConfig, which expands the built-in
 * template; both go through ParseLauncherConfig and keep the accepted text in settings.configText.
 * ReadGameEntries is a separate step that works on a document the caller has already parsed. It
 * fills games and views side by side under the same index, and a slot with an unsafe path is
 * switched off and reported back by name.
 */
#include "sorvel/engine/config/launcher_config.hpp"

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTagConfig = "RemoteConfig";
constexpr std::string_view kTagZone = "Zone";
constexpr std::string_view kNoSelfUpdateMarker = "no_self_update";
// "[Launcher]" alone is 10 bytes long, so a shorter text can't hold the header.
constexpr std::size_t kMinimumConfig = 10;

// The built-in text: the keys in the order the servers' files have them, the
// links as templates on the content base.
constexpr std::string_view kEmbeddedTemplate =
    "[Launcher]\n"
    "Open=1\n"
    "Name=Sorvel\n"
    "Version=10008\n"
    "UpgradeLink={{BASE}}/launcher/sorvel\n"
    "MD5=\n"
    "tool=\n"
    "toDesk=\n"
    "home={{BASE}}/\n"
    "register={{BASE}}/register\n"
    "recharge=\n"
    "QQ={{BASE}}/qq\n"
    "Size=\n"
    "Footer=\n"
    "Notice=0\n"
    "\n"
    "[Game0]\n"
    "Available=1\n"
    "Name=Sorvel-\xe4\xb8\x80\xe5\x8c\xba\n"
    "Type=\n"
    "Text=\n"
    "DownloadLink={{BASE}}/parser?url=https://pan.example.com/s/sorvel-game0\n"
    "Link1={{BASE}}/game0/\n"
    "Link2=\n"
    "FolderName=Sorvel\n"
    "ExePath=System-Sorvel\\Lineage2.exe\n"
    "Paramete=\n"
    "BackImage=1.png\n"
    "UpGradeLink={{BASE}}/game0/upgrade/FileList.txt\n"
    "UpgradePath={{BASE}}/game0/upgrade/\n"
    "BotDownloadLink=\n"
    "BotFileName=\n"
    "DunDownloadLink={{BASE}}/game0/cdn/Lineage2.exe\n"
    "DunFileName=System-Sorvel\\Lineage2.exe\n"
    "\n"
    "[Game1]\n"
    "Available=1\n"
    "Name=Sorvel-\xe4\xba\x8c\xe5\x8c\xba\n"
    "DownloadLink={{BASE}}/parser?url=https://pan.example.com/s/sorvel-game1#game1\n"
    "UpGradeLink={{BASE}}/game1/upgrade2/FileList.txt\n"
    "UpgradePath={{BASE}}/game1/upgrade2/\n"
    "FolderName=Sorvel_h5\n"
    "ExePath=system_H5\\Lineage2.exe";

// Changes A-Z only, whatever the locale, so the bytes of UTF-8 characters pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The part after the last '/' or '\'.
std::string_view last_name(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The paths of a slot that become folders, started programs and process
// names must stay below the game folder.
bool has_safe_paths(const IniDocument& doc, const std::string& section, int slot, base::LauncherLog& log) {
  // Stops at the first unsafe key, so a refused slot logs one line even when several of its paths
  // are bad. A new key whose value becomes a path on disk belongs in this list.
  for (const char* key : {"FolderName", "ExePath", "DunFileName"}) {
    const std::string value = doc.Get(section, key);
    // An empty value passes, since a slot may leave these keys out. The check is made on the path
    // as to_local_path returns it, not on the raw value.
    if (value.empty() || platform::is_safe_relative_path(platform::to_local_path(value))) continue;
    log.Write("ERROR", kTagZone, fmt::format("Game{} unsafe path key={}", slot, key));
    return false;
  }
  return true;
}

}  // namespace

std::string EmbeddedConfigIni(const Endpoints& endpoints) {
  std::string text(kEmbeddedTemplate);
  for (auto at = text.find("{{BASE}}"); at != std::string::npos; at = text.find("{{BASE}}", at)) {
    // 8 is the length of "{{BASE}}". The search then goes on behind the inserted text, so a base
    // that itself held the placeholder could not make the loop run forever.
    text.replace(at, 8, endpoints.contentBase);
    at += endpoints.contentBase.size();
  }
  return text;
}

bool IsUsableDownloadLink(std::string_view link) {
  const std::string lower = lower_ascii(link);
  return lower.ends_with(".zip") || lower.starts_with("http://") || lower.starts_with("https://");
}

bool ParseLauncherConfig(LauncherSettings& settings, const std::string& text, base::LauncherLog& log) {
  IniDocument doc;
  (void)doc.Load(text);
  const auto get = [&](const char* key) { return doc.Get("Launcher", key); };
  const std::string tool = get("tool");
  const std::string name = get("Name");
  const std::string open = get("Open");
  const std::string home = get("home");
  const std::string qq = get("QQ");
  const std::string registerUrl = get("register");
  const std::string recharge = get("recharge");
  const std::string upgrade = get("UpgradeLink");
  // All values are read into locals before this test, so a refused text leaves the settings as
  // they were: "[Launcher]\nhome=x\n" returns false and homeUrl keeps its old value.
  if (open.empty() && name.empty() && upgrade.empty()) return false;
  // From here on the text replaces what was there before: a key it lacks sets its field to empty.
  settings.toolUrl = tool;
  settings.homeUrl = home;
  settings.qqUrl = qq;
  settings.registerUrl = registerUrl;
  settings.rechargeUrl = recharge;
  settings.displayName = base::ToWide(name, base::CodePage::kAcp);
  settings.selfUpdateLink = upgrade;
  settings.settingsLoaded = true;
  log.Write("INFO", kTagConfig, fmt::format("Config.ini Open={} name={}", open, name));
  return true;
}

bool UseEmbeddedConfig(LauncherState& state, base::LauncherLog& log) {
  const std::string text = EmbeddedConfigIni(state.endpoints);
  if (text.size() < kMinimumConfig || text.find("[Launcher]") == std::string::npos ||
      text.find("[Game") == std::string::npos) {
    log.Write("ERROR", kTagConfig, "embedded Config.ini invalid");
    return false;
  }
  if (!ParseLauncherConfig(state.settings, text, log)) {
    log.Write("ERROR", kTagConfig, "embedded Config.ini parse failed");
    return false;
  }
  state.settings.configText = text;
  state.settings.usingEmbeddedConfig = true;
  // Must follow ParseLauncherConfig, which sets displayName from the text's Name converted by code
  // page.
  state.settings.displayName = std::u16string(kBuiltInDisplayName);
  log.Write("INFO", kTagConfig, "Config.ini using embedded fallback");
  return true;
}

bool LoadRemoteConfig(LauncherState& state, HttpClient& client, base::LauncherLog& log) {
  const std::string url = state.endpoints.ConfigIniUrl();
  (void)client.HttpDownload(url);
  // The download's own result is dropped and the body alone decides: one that is too short or has
  // no [Launcher] counts as a failed fetch.
  const std::string body = client.TakeBody();
  if (body.size() >= kMinimumConfig && body.find("[Launcher]") != std::string::npos) {
    if (ParseLauncherConfig(state.settings, body, log)) {
      // Stored only after the parse succeeded, so configText and the settings come from the same
      // text.
      state.settings.configText = body;
      state.settings.usingEmbeddedConfig = false;
      log.Write("INFO", kTagConfig, "loaded Config.ini from " + url);
      return true;
    }
    log.Write("ERROR", kTagConfig, "Config.ini parse failed");
    return UseEmbeddedConfig(state, log);
  }
  log.Write("ERROR", kTagConfig, "Config.ini failed url=" + url);
  return UseEmbeddedConfig(state, log);
}

std::string RefusedSlotsText(const std::vector<std::string>& names) {
  std::string text = "以下游戏区的配置含有不安全的路径，已停用：\n";
  for (const auto& name : names) text += name + "\n";
  return text + "请联系客服修正后重新打开启动器。";
}

std::vector<std::string> ReadGameEntries(LauncherState& state, const IniDocument& doc, base::LauncherLog& log) {
  std::vector<std::string> refused;
  for (int i = 0; i < kGameSlots; ++i) {
    const std::string section = "Game" + std::to_string(i);
    GameEntry& game = state.games[static_cast<std::size_t>(i)];
    GameView& view = state.views[static_cast<std::size_t>(i)];
    // Puts the display record back to its defaults, needsUpdate and refused included, so nothing
    // from an earlier read shows through on the paths that leave the loop early.
    view = GameView{};
    int available = ReadIniInt(doc.Get(section, "Available"));
    if (i >= 2) {
      game.available = 0;
      continue;
    }
    // Only 1 and 2 are taken from the file for slot 0; a missing value, 0 or 7 becomes 1.
    if (i == 0 && available != 1 && available != 2) available = 1;
    if (i == 1) {
      // The marker also lifts a 2 to 1. With Available=1 already set, neither the file lookup nor
      // the log line happens.
      if (available != 1 && platform::path_exists(state.paths.exeFolder + std::string(kNoSelfUpdateMarker))) {
        available = 1;
        log.Write("INFO", kTagZone, "Game1 forced Available=1 (no_self_update)");
      }
      if (available != 1 && available != 2) {
        game.available = 0;
        continue;
      }
    }
    // Comes after the availability rules, so a Game1 that isn't offered anyway is not reported as
    // refused.
    if (!has_safe_paths(doc, section, i, log)) {
      game.available = 0;
      const std::string name = doc.Get(section, "Name");
      refused.push_back(name.empty() ? section : name);
      // The zone stays on the panel under its name, marked unavailable,
      // rather than as an empty card that says it is ready.
      view.refused = true;
      // A refused Game0 is flagged as shown here, a refused Game1 is not; both carry the refused
      // mark and a name.
      view.shown = i == 0;
      view.name = doc.GetWide(section, "Name");
      if (view.name.empty()) view.name = base::ToWide(section, base::CodePage::kUtf8);
      continue;
    }
    game.available = available;
    game.name = doc.Get(section, "Name");
    game.downloadLink = doc.Get(section, "DownloadLink");
    game.link1 = doc.Get(section, "Link1");
    game.link2 = doc.Get(section, "Link2");
    game.upgradeLink = doc.Get(section, "UpGradeLink");
    game.upgradePath = doc.Get(section, "UpgradePath");
    game.folderName = doc.Get(section, "FolderName");
    game.folderNameW = doc.GetWide(section, "FolderName");
    // Fallback for a folder name that has bytes but no wide form from GetWide: it is converted by
    // the ANSI code page instead.
    if (game.folderNameW.empty() && !game.folderName.empty()) {
      game.folderNameW = base::ToWide(game.folderName, base::CodePage::kAcp);
    }
    game.exePath = doc.Get(section, "ExePath");
    game.dunDownloadLink = doc.Get(section, "DunDownloadLink");
    game.dunFileName = doc.Get(section, "DunFileName");

    view.name = doc.GetWide(section, "Name");
    view.type = doc.GetWide(section, "Type");
    view.text = doc.GetWide(section, "Text");
    if (i == 0) {
      // The order matters: the display name gets its default first, and an empty game.name is then
      // filled from it.
      if (view.name.empty()) view.name = std::u16string(kBuiltInDisplayName);
      if (game.name.empty()) game.name = base::ToNarrow(view.name);
    }
    // BackImage wins over Icon, and without either the picture is numbered from one, so slot 1
    // gets "2.png". Just the file name is kept of a path or URL.
    std::string picture = doc.Get(section, "BackImage");
    if (picture.empty()) picture = doc.Get(section, "Icon");
    view.backgroundImage = picture.empty() ? base::ToWide(std::to_string(i + 1) + ".png", base::CodePage::kAcp)
                                           : base::ToWide(last_name(picture), base::CodePage::kAcp);
  }
  return refused;
}

}  // namespace sorvel::engine
