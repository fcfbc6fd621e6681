#include "sorvel/engine/update/game_update.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/check/file_check.hpp"
#include "sorvel/engine/shell/game_paths.hpp"
#include "sorvel/engine/sync/cdn_sync.hpp"
#include "sorvel/engine/update/versions.hpp"
#include "sorvel/platform/contained_folder.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTagUpdate = "Update";
constexpr std::string_view kNoSelfUpdate = "no_self_update";

bool valid_game(int game) { return game >= 0 && game < kGameSlots; }

}  // namespace

std::string GameFolder(const LauncherState& state, int game) {
  const std::string& folder = state.games[static_cast<std::size_t>(game)].folderName;
  return folder.empty() ? state.paths.gameRoot : state.paths.gameRoot + folder + "/";
}

bool NeedUpdate(GameTaskContext& ctx, int game) {
  if (!valid_game(game)) return false;
  auto& state = ctx.state;
  const GameEntry& entry = state.games[static_cast<std::size_t>(game)];
  GameView& view = state.views[static_cast<std::size_t>(game)];
  if (entry.available != 1) return false;
  const std::string folder = GameFolder(state, game);
  if (!platform::is_directory(folder)) return false;
  if (view.remoteVersion.empty()) {
    const std::string remote = FetchRemoteVersion(entry.upgradeLink, entry.upgradePath, ctx.log, ctx.clock);
    if (!remote.empty()) view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
  }
  const std::u16string local = ReadLocalVersion(folder);
  if (!view.remoteVersion.empty() && local != view.remoteVersion) {
    ctx.log.Write("INFO", "NeedUpdate",
                  fmt::format("game={} version mismatch local={} remote={}", game,
                              local.empty() ? "(none)" : base::ToUtf8(local), base::ToUtf8(view.remoteVersion)));
    return true;
  }
  if (platform::path_exists(state.paths.exeFolder + std::string(kNoSelfUpdate))) return false;
  if (MainProgramNeedsUpdate(folder, entry.dunDownloadLink, entry.dunFileName, ctx.log)) {
    ctx.log.Write("INFO", "NeedUpdate", fmt::format("game={} Dun needs update", game));
    return true;
  }
  return false;
}

void UpdateGame(GameTaskContext& ctx) {
  auto& state = ctx.state;
  const int game = state.currentGame;
  if (!valid_game(game)) return;
  state.busy.store(1);
  const GameEntry& entry = state.games[static_cast<std::size_t>(game)];
  GameView& view = state.views[static_cast<std::size_t>(game)];
  std::string link = entry.upgradeLink;
  std::string path = entry.upgradePath;
  Trim(link);
  Trim(path);
  const std::string folder = GameFolder(state, game);
  const bool start_after = state.startAfterUpdate.load();
  state.forceUpdate.store(false);

  if (link.empty() && path.empty()) {
    ctx.log.Write("INFO", kTagUpdate, "UpGradeLink/UpgradePath empty, skip game pack");
    return DunSync(ctx, true, start_after);
  }
  ctx.display.SetProgressText("检查更新");
  const std::string remote = FetchRemoteVersion(link, path, ctx.log, ctx.clock);
  if (!remote.empty()) view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
  FormatVersionTexts(ReadLocalVersion(folder), view.remoteVersion, view.currentVersionText, view.latestVersionText);
  ctx.port.Post(WindowMessage::kGameStateChanged, game);

  if (link.empty()) {
    ctx.log.Write("INFO", kTagUpdate, "UpGradeLink empty, skip file check");
    return DunSync(ctx, true, start_after);
  }
  HttpClient list(ctx.log, ctx.clock);
  if (!list.HttpDownload(link)) {
    ctx.log.Write("ERROR", kTagUpdate, "FileList download failed url=" + link);
    return DunSync(ctx, false, start_after);
  }
  std::string base = path;
  if (!base.empty()) {
    if (base.back() != '/') base += '/';
  } else {
    const auto slash = link.rfind('/');
    base = slash == std::string::npos ? "" : link.substr(0, slash + 1);
  }
  ctx.log.Write("INFO", kTagUpdate, "file check base=" + base);
  ctx.display.SetProgressText("检查文件");

  state.progressPercent.store(0);
  FileCheck check(ctx.log);
  check.baseUrl = base;
  check.gameFolder = folder;
  check.progressCallback = [&state](int percent) { OnFileCheckProgress(state, percent); };
  check.Run(list.TakeBody());

  // A check that skipped files leaves the old version, so that the panel
  // keeps offering the update for the broken files.
  if (!remote.empty() && check.skipped() == 0) {
    auto game_folder = platform::ContainedFolder::open(folder, true);
    auto written = game_folder ? game_folder->write_file_replacing("version.txt", remote)
                               : quillet::base::Result<void>(std::unexpected(std::move(game_folder).error()));
    if (!written) ctx.log.Write("ERROR", kTagUpdate, "version.txt not written: " + written.error().chain_text());
  }
  // Skipped files keep the update offered, and a game missing files is not
  // started: the user is told, since the window alone would show nothing.
  const int skipped = check.skipped();
  if (skipped > 0 && start_after) {
    ctx.log.Write("ERROR", kTagUpdate, fmt::format("file check skipped={}, game not started", skipped));
  }
  DunSync(ctx, skipped == 0, start_after && skipped == 0, skipped > 0);
  if (skipped > 0) {
    (void)ctx.port.MessageBox({RepairFailedText(skipped, start_after), base::ToUtf8(state.settings.displayName),
                               base::MessageIcon::kWarning, true});
  }
}

std::string RepairFailedText(int skipped, bool startAsked) {
  return fmt::format("有 {} 个游戏文件未能修复{}。\n可能是网络不稳定，请稍后重试（点击“启动”或“手动更新”会再次修复）。",
                     skipped, startAsked ? "，游戏未启动" : "");
}

void DunSync(GameTaskContext& ctx, bool updated, bool startAfter, bool filesMissing) {
  auto& state = ctx.state;
  const int game = state.currentGame;
  ctx.display.StopProgressTimer();
  if (platform::path_exists(state.paths.exeFolder + std::string(kNoSelfUpdate))) {
    ctx.log.Write("INFO", "DunSync", "skip gateway update (no_self_update)");
  } else {
    // The main program always comes from the first zone's link; the second
    // zone names its own file.
    const GameEntry& first = state.games[0];
    const GameEntry& second = state.games[1];
    const std::string name = game == 1 && !second.exePath.empty() ? second.exePath : first.dunFileName;
    const std::string label = name.empty() ? "下载主程序" : "下载 " + name;
    SyncFileFromCdn(ctx, GameFolder(state, game == 1 ? 1 : 0), first.dunDownloadLink, name, label);
  }
  state.busy.store(0);
  ctx.display.StopProgressTimer();
  if (valid_game(game)) {
    state.views[static_cast<std::size_t>(game)].needsUpdate =
        updated ? false : (filesMissing || NeedUpdate(ctx, game));
  }
  ctx.port.Post(WindowMessage::kGameTaskDone, game);
  if (startAfter) {
    (void)StartGame(ctx);
  } else {
    ctx.log.Write("INFO", kTagUpdate, "update-only done, waiting for Start click");
  }
  ctx.port.Post(WindowMessage::kGameStateChanged, game);
}

bool StartGame(GameTaskContext& ctx) {
  auto& state = ctx.state;
  const int g = state.currentGame == 1 ? 1 : 0;
  const GameEntry& entry = state.games[static_cast<std::size_t>(g)];
  const std::string exe = GameExePath(state.paths.gameRoot, entry);
  const std::string param = fmt::format("/zone:{}", g + 1);
  // Found and run through the game folder as its files are written: a
  // folder swapped for a link out of it runs nothing from elsewhere.
  const std::string relative = platform::to_local_path(entry.exePath);
  auto folder = platform::ContainedFolder::open(GameFolder(state, g));
  std::optional<struct stat> found;
  if (folder && platform::is_safe_relative_path(entry.exePath)) {
    if (auto st = folder->stat(relative)) found = *st;
  }
  if (!found || S_ISDIR(found->st_mode)) {
    (void)ctx.port.MessageBox({"游戏主程序未找到，请重新下载。", base::ToUtf8(state.settings.displayName),
                               base::MessageIcon::kWarning, true});
    return true;
  }
  ctx.log.Write("INFO", "StartGame", fmt::format("exe={} param={}", exe, param));
  if (auto started = platform::spawn_detached_in(*folder, relative, {param}); !started) {
    ctx.log.Write("ERROR", "StartGame", fmt::format("exe={} not started: {}", exe, started.error().chain_text()));
    (void)ctx.port.MessageBox({"游戏主程序无法启动，可能已损坏。\n请点击“手动更新”修复游戏后重试。",
                               base::ToUtf8(state.settings.displayName), base::MessageIcon::kWarning, true});
  }
  return true;
}

}  // namespace sorvel::engine
