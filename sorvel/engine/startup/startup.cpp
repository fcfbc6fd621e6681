/*
 * Carries the launcher from an unsettled configuration to filled display records in one pass.
 * RunStartup first obtains a Config.ini text, then may give way to another launcher build, and
 * only after that reads the game sections and works out what each offered slot shows. The steps
 * share the launcher state: the settings supply and receive the configuration text, the game
 * entries feed the slot records, and the ready flag is set once those records are filled. The
 * order matters, since the slot step reads entries that come from the parsed text.
 */
#include "sorvel/engine/startup/startup.hpp"

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/config/ini_document.hpp"
#include "sorvel/engine/config/launcher_config.hpp"
#include "sorvel/engine/game_task.hpp"
#include "sorvel/engine/update/game_update.hpp"
#include "sorvel/engine/update/versions.hpp"
#include "sorvel/platform/desktop_entry.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTagInit = "Init";

// The start-up shows no progress: version checks only read.
class NoDisplay final : public GameDisplay {
 public:
  void ResetProgress() override {}
  void SetProgress(int, bool) override {}
  void SetProgressText(std::string) override {}
  void ShowSpeed(std::int64_t, std::int64_t, std::int64_t, bool) override {}
  void StartProgressTimer() override {}
  void StopProgressTimer() override {}
  void ShowRetrying(bool) override {}
  void ShowDownloadBox() override {}
};

// The Config.ini text to work from: the one already fetched when it holds
// game sections, else a fresh download, else the built-in one. False when
// none could be had.
bool SettleConfig(StartupContext& ctx, std::string& text) {
  auto& settings = ctx.state.settings;
  text = settings.configText;
  // A bare prefix is searched for, so both "[Game0]" and "[Game1]" satisfy it, while an empty text
  // or one with only a [Launcher] section goes on to the download.
  if (text.find("[Game") != std::string::npos) {
    ctx.log.Write("INFO", kTagInit,
                  settings.usingEmbeddedConfig ? "Config.ini reused from embedded fallback"
                                               : "Config.ini reused from CDN cache");
    return true;
  }
  const std::string url = ctx.state.endpoints.ConfigIniUrl();
  HttpClient& client = ctx.state.client;
  const bool downloaded = client.HttpDownload(url);
  std::string body = downloaded ? client.TakeBody() : std::string();
  // An answer that arrived but holds no game section, such as an error page, counts as a failed
  // download and falls through to the built-in text.
  if (downloaded && body.find("[Game") != std::string::npos) {
    settings.configText = body;
    // Settings that are already loaded are not parsed over again. The result is dropped, so a
    // parse failure does not end the start-up.
    if (!settings.settingsLoaded) (void)ParseLauncherConfig(settings, body, ctx.log);
    ctx.log.Write("INFO", kTagInit, "Config.ini download OK");
    text = std::move(body);
    return true;
  }
  // Either route must leave its text in settings.configText, which is read back below without
  // another check for game sections.
  const bool embedded = ctx.useEmbeddedConfig ? ctx.useEmbeddedConfig(ctx.state, ctx.log)
                                              : UseEmbeddedConfig(ctx.state, ctx.log);
  if (!embedded) {
    ctx.log.Write("ERROR", kTagInit, "Config.ini failed url=" + url);
    return false;
  }
  text = settings.configText;
  ctx.log.Write("INFO", kTagInit, "Config.ini using embedded fallback");
  return true;
}

// The display record of offered slot `i`: where it shows, whether it is
// installed, and its versions.
void FillSlot(StartupContext& ctx, GameTaskContext& task, int i) {
  auto& state = ctx.state;
  const GameEntry& entry = state.games[static_cast<std::size_t>(i)];
  GameView& view = state.views[static_cast<std::size_t>(i)];
  const std::string folder = GameFolder(state, i);
  // Only the folder itself is tested, so an empty one counts as present too.
  const bool exists = platform::is_directory(folder);
  view.shown = i == 0;  // the second zone is reached through the zone switch
  // Slot 0 gets Vector-9.png and slot 1 gets Vector-10.png.
  view.icon = base::ToWide(fmt::format("Vector-{}.png", i + 9), base::CodePage::kUtf8);
  // The value 2 wins over links and folder: the slot counts as installed with nothing on disk and
  // offers no download even if it has a link.
  if (entry.available == 2) {
    view.comingSoon = true;
    view.installed = true;
    view.needsDownload = false;
  } else if (IsUsableDownloadLink(entry.downloadLink)) {
    view.installed = exists;
    view.needsDownload = !exists;
  } else {
    // Without a usable download link nothing can be offered for download, so a missing folder
    // leaves both flags false. A folder that is there counts only if an upgrade link goes with it.
    view.installed = !entry.upgradeLink.empty() && exists;
    view.needsDownload = false;
  }
  // A coming-soon slot or an absent folder ends here, before the server is asked for a version.
  if (entry.available != 1 || !exists) return;
  const std::string remote = FetchRemoteVersion(entry.upgradeLink, entry.upgradePath, ctx.log, ctx.clock);
  view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
  FormatVersionTexts(ReadLocalVersion(folder), view.remoteVersion, view.currentVersionText, view.latestVersionText);
  // A folder with neither link passes the version step above but gets no update state.
  if (!view.installed) return;
  view.needsUpdate = NeedUpdate(task, i);
  ctx.log.Write("INFO", kTagInit,
                fmt::format("game={} needsUpdate={}", i, view.needsUpdate ? "1 (show Update)" : "0 (show Start)"));
}

void MakeDesktopEntryOnce(StartupContext& ctx) {
  const std::string name = base::ToUtf8(ctx.state.settings.displayName);
  if (name.empty() || platform::DesktopEntryExists(name)) return;
  const std::string folder = ctx.state.paths.exeFolder;
  (void)platform::CreateDesktopEntry(ctx.exePath, folder, {}, name, ctx.exePath);
}

}  // namespace

// False means only that no configuration was had. True also covers the two early ends, a scheduled
// self-update and a requested stop, which post nothing and leave startupReady unset, so it is the
// flag that tells whether the slots are filled.
bool RunStartup(StartupContext& ctx) {
  auto& state = ctx.state;
  std::string text;
  if (!SettleConfig(ctx, text)) {
    ctx.port.Post(WindowMessage::kStartupDone);
    return false;
  }
  IniDocument doc;
  (void)doc.Load(text);

  if (state.settings.usingEmbeddedConfig) {
    ctx.log.Write("INFO", "SelfUpdate", "skip (embedded config fallback)");
  } else if (ctx.startedByUpdate) {
    ctx.log.Write("INFO", "SelfUpdate", "skip (started by a self-update)");
  } else {
    // The link in the settings wins; the parsed text is asked only when that one is empty.
    const std::string url = !state.settings.selfUpdateLink.empty() ? state.settings.selfUpdateLink
                                                                   : doc.Get("Launcher", "UpgradeLink");
    if (!url.empty() && SelfUpdate(ctx, url)) {
      ctx.log.Write("INFO", kTagInit, "self-update scheduled, exiting");
      // The return below still matters when the hook is null or comes back, as one that merely
      // records the code does: no slot work may follow.
      if (ctx.exitProcess) ctx.exitProcess(0);
      return true;
    }
  }
  // The launcher is closing (during a self-update's trial): nothing more.
  if (ctx.stop.stop_requested()) return true;

  // Must come before the loop, which reads state.games. The refused names are kept until the
  // window has been told, so the message box comes last.
  const std::vector<std::string> refused = ReadGameEntries(state, doc, ctx.log);
  NoDisplay display;
  GameTaskContext task{state, ctx.port, display, state.client, state.sevenZip, ctx.log, ctx.clock, ctx.stop};
  for (int i = 0; i < kGameSlots; ++i) {
    const int available = state.games[static_cast<std::size_t>(i)].available;
    if (available == 1 || available == 2) FillSlot(ctx, task, i);
  }
  MakeDesktopEntryOnce(ctx);
  // Set after the slots are filled and before the message goes out, so whoever handles the message
  // finds the flag already true.
  state.startupReady.store(true);
  ctx.port.Post(WindowMessage::kStartupDone);
  // The panel alone would show such a zone as an empty card.
  if (!refused.empty()) {
    (void)ctx.port.MessageBox({RefusedSlotsText(refused), base::ToUtf8(state.settings.displayName),
                               base::MessageIcon::kWarning, true});
  }
  return true;
}

}  // namespace sorvel::engine
