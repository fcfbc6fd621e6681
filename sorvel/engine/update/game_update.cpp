/*
 * Decides whether a game needs an update, carries the update out and starts the game. UpdateGame
 * fetches the remote version and the file list, lets FileCheck repair the folder, records the
 * outcome and hands over to DunSync, which syncs the main program, ends the busy state and calls
 * StartGame if asked. The outcome is kept in version.txt and in a pending-repair note, and
 * NeedUpdate reads both later. Views, flags and the current game are shared through LauncherState,
 * while the UI hears of changes through messages posted to the port.
 */
#include "sorvel/engine/update/game_update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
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

// Writes the pending-repair note after a check that left files broken, and
// removes it after one that fixed everything.
void RecordRepairResult(GameTaskContext& ctx, const std::string& folder, int skipped) {
  // A folder that cannot be opened, or a note that cannot be written or removed, is only logged
  // and does not stop the update. With nothing skipped and no note there, `done` keeps its
  // default, which is success.
  auto game_folder = platform::ContainedFolder::open(folder);
  quillet::base::Result<void> done;
  if (!game_folder) {
    done = std::unexpected(std::move(game_folder).error());
  } else if (skipped > 0) {
    done = game_folder->write_file_replacing(kRepairPendingName, fmt::format("skipped={}\n", skipped));
  } else if (game_folder->stat(kRepairPendingName)) {
    done = game_folder->remove(kRepairPendingName);
  }
  if (!done) ctx.log.Write("ERROR", kTagUpdate, "repair note not kept: " + done.error().chain_text());
}

bool RepairPending(const std::string& folder) {
  // A folder that cannot be opened counts as having no note.
  auto game_folder = platform::ContainedFolder::open(folder);
  return game_folder && game_folder->stat(kRepairPendingName).has_value();
}

// A list path as a line of a message box: control characters would break
// or hide the text.
std::string Shown(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    // The cast matters: where char is signed, the bytes of UTF-8 Chinese text would be negative
    // and all turn into '?'. With it, only control bytes change, so "a\nb" becomes "a?b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

// `game` must be a valid index, as it is not checked here. gameRoot has to end with '/', since the
// name is appended directly: "Game/" and "a" give "Game/a/", and an empty name gives the root
// itself.
std::string GameFolder(const LauncherState& state, int game) {
  const std::string& folder = state.games[static_cast<std::size_t>(game)].folderName;
  return folder.empty() ? state.paths.gameRoot : state.paths.gameRoot + folder + "/";
}

// Asks in turn for a different version, a pending-repair note and an outdated main program, and
// stops at the first that applies. A game that is not available or has no folder yet never needs
// an update.
bool NeedUpdate(GameTaskContext& ctx, int game) {
  if (!valid_game(game)) return false;
  auto& state = ctx.state;
  const GameEntry& entry = state.games[static_cast<std::size_t>(game)];
  GameView& view = state.views[static_cast<std::size_t>(game)];
  if (entry.available != 1) return false;
  const std::string folder = GameFolder(state, game);
  if (!platform::is_directory(folder)) return false;
  // Fetched only while the view has no remote version. A failed fetch leaves it empty, so the next
  // call tries again.
  if (view.remoteVersion.empty()) {
    const std::string remote = FetchRemoteVersion(entry.upgradeLink, entry.upgradePath, ctx.log, ctx.clock);
    if (!remote.empty()) view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
  }
  const std::u16string local = ReadLocalVersion(folder);
  // An unknown remote version is no mismatch, so a failed fetch does not offer an update by
  // itself. An empty local version against a known remote one is.
  if (!view.remoteVersion.empty() && local != view.remoteVersion) {
    ctx.log.Write("INFO", "NeedUpdate",
                  fmt::format("game={} version mismatch local={} remote={}", game,
                              local.empty() ? "(none)" : base::ToUtf8(local), base::ToUtf8(view.remoteVersion)));
    return true;
  }
  // Catches broken files that the version cannot show: a repair may have failed in a folder whose
  // version.txt already matches.
  if (RepairPending(folder)) {
    ctx.log.Write("INFO", "NeedUpdate", fmt::format("game={} files left unfixed by the last check", game));
    return true;
  }
  // The marker file turns off only the main program's check; the version and the note have been
  // looked at by now.
  if (platform::path_exists(state.paths.exeFolder + std::string(kNoSelfUpdate))) return false;
  if (MainProgramNeedsUpdate(folder, entry.dunDownloadLink, entry.dunFileName, ctx.log)) {
    ctx.log.Write("INFO", "NeedUpdate", fmt::format("game={} Dun needs update", game));
    return true;
  }
  return false;
}

// Each path past the index check must end in DunSync, which clears `busy` and posts kGameTaskDone.
// A new early return without it would leave the launcher busy.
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
  // Read once, before the slow work, so a change of the flag during the update does not affect
  // this run.
  const bool start_after = state.startAfterUpdate.load();
  state.forceUpdate.store(false);

  if (link.empty() && path.empty()) {
    ctx.log.Write("INFO", kTagUpdate, "UpGradeLink/UpgradePath empty, skip game pack");
    (void)DunSync(ctx, true, start_after);
    return;
  }
  ctx.display.SetProgressText("检查更新");
  // Fetched anew on each update, unlike in NeedUpdate, which is content with the view's value.
  const std::string remote = FetchRemoteVersion(link, path, ctx.log, ctx.clock);
  if (!remote.empty()) view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
  FormatVersionTexts(ReadLocalVersion(folder), view.remoteVersion, view.currentVersionText, view.latestVersionText);
  ctx.port.Post(WindowMessage::kGameStateChanged, game);

  // Without a list there is nothing to compare, so this counts as updated, although the version
  // texts were refreshed above.
  if (link.empty()) {
    ctx.log.Write("INFO", kTagUpdate, "UpGradeLink empty, skip file check");
    (void)DunSync(ctx, true, start_after);
    return;
  }
  HttpClient list(ctx.log, ctx.clock);
  // Passing false makes DunSync ask NeedUpdate again, so the panel can go on offering the update.
  // The game is still started if that was asked for.
  if (!list.HttpDownload(link)) {
    ctx.log.Write("ERROR", kTagUpdate, "FileList download failed url=" + link);
    (void)DunSync(ctx, false, start_after);
    return;
  }
  // The files' base is the configured path with a closing '/', or else the list's own folder:
  // "pack" gives "pack/", and a list at "files/list.txt" gives "files/". A link without any '/'
  // gives an empty base.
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
  const int skipped = check.skipped();
  // Uses `remote` from this run, not the view's value: when the fetch has just failed, an older
  // remembered version must not be written as installed.
  if (!remote.empty() && skipped == 0) {
    auto game_folder = platform::ContainedFolder::open(folder, true);
    auto written = game_folder ? game_folder->write_file_replacing("version.txt", remote)
                               : quillet::base::Result<void>(std::unexpected(std::move(game_folder).error()));
    if (!written) ctx.log.Write("ERROR", kTagUpdate, "version.txt not written: " + written.error().chain_text());
  }
  RecordRepairResult(ctx, folder, skipped);
  // The game starts whatever the check found: one file the server lacks
  // would otherwise keep every player out. The user is told what failed,
  // and the log says whether the game did start.
  const bool started = DunSync(ctx, skipped == 0, start_after, skipped > 0);
  // The box comes after DunSync because its text says whether the game started. It holds this
  // worker until closed, but `busy` is already cleared by then.
  if (skipped > 0) {
    ctx.log.Write("ERROR", kTagUpdate,
                  fmt::format("file check left {} unfixed{}", skipped, started ? ", starting anyway" : ""));
    (void)ctx.port.MessageBox({RepairFailedText(check.skippedFiles(), started),
                               base::ToUtf8(state.settings.displayName), base::MessageIcon::kWarning, true});
  }
}

// Builds a total, one line per cause with its first file as the sample, and then advice. Three
// files missing on the server, "a" first, give "服务器上没有该文件：a 等 3 个"; a single one gives no count.
std::string RepairFailedText(const std::vector<SkippedFile>& skipped, bool started) {
  // One line per cause, in this order.
  struct Cause {
    SkipReason reason;
    std::string_view label;
  };
  // A reason that is not in this table would count in the total but get no line, so a new
  // SkipReason needs an entry here.
  static constexpr std::array<Cause, 7> kCauses = {{{SkipReason::kNotOnServer, "服务器上没有该文件"},
                                                    {SkipReason::kServerRefused, "服务器拒绝了请求"},
                                                    {SkipReason::kServerError, "服务器出错"},
                                                    {SkipReason::kCheckFailed, "下载的文件未通过校验"},
                                                    {SkipReason::kUnsafePath, "文件列表中的路径不安全"},
                                                    {SkipReason::kCannotStore, "本地文件无法写入"},
                                                    {SkipReason::kNetwork, "下载中断"}}};
  const auto has = [&](SkipReason r) {
    return std::ranges::any_of(skipped, [&](const SkippedFile& f) { return f.reason == r; });
  };
  std::string text = fmt::format("有 {} 个游戏文件未能修复：\n", skipped.size());
  for (const Cause& c : kCauses) {
    const auto first = std::ranges::find(skipped, c.reason, &SkippedFile::reason);
    if (first == skipped.end()) continue;
    const auto count = std::ranges::count(skipped, c.reason, &SkippedFile::reason);
    text += fmt::format("{}：{}", c.label, Shown(first->path));
    if (count > 1) text += fmt::format(" 等 {} 个", count);
    text += "\n";
  }
  // The advice lines are independent of each other, so mixed causes can add several.
  if (has(SkipReason::kNotOnServer) || has(SkipReason::kCheckFailed) || has(SkipReason::kUnsafePath)) {
    text += "服务器上的文件有误，重试无法解决，请联系客服。\n";
  }
  if (has(SkipReason::kCannotStore)) text += "请检查游戏文件夹是否可写、磁盘空间是否充足。\n";
  if (std::ranges::any_of(skipped, [](const SkippedFile& f) { return RetryMayHelp(f.reason); })) {
    // No line break here: the network hint is the first half of the sentence that follows.
    text += has(SkipReason::kNetwork) ? "可能是网络不稳定，" : "";
    text += "请稍后重试（点击“启动”或“手动更新”会再次修复）。\n";
  }
  if (started) text += "游戏仍会启动，但可能无法正常运行。\n";
  // Drops the last line break. The total line ends with one too, so there is always one to remove.
  text.pop_back();
  return text;
}

// The order counts: sync, clear `busy`, set needsUpdate, post the end of the task, and only then
// start the game. StartGame can wait on a message box, and the UI should not have to wait for that
// to learn that the task is over. Returns whether the game was started, so false when no start was
// asked for.
bool DunSync(GameTaskContext& ctx, bool updated, bool startAfter, bool filesMissing) {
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
    // Game 1 with an exePath of its own uses that as the name; in other cases it is the first
    // entry's dunFileName.
    const std::string name = game == 1 && !second.exePath.empty() ? second.exePath : first.dunFileName;
    const std::string label = name.empty() ? "下载主程序" : "下载 " + name;
    SyncFileFromCdn(ctx, GameFolder(state, game == 1 ? 1 : 0), first.dunDownloadLink, name, label);
  }
  state.busy.store(0);
  ctx.display.StopProgressTimer();
  if (valid_game(game)) {
    // filesMissing settles the matter without NeedUpdate, which could answer false if the repair
    // note was not kept. NeedUpdate runs only when neither flag is set, as after a failed list
    // download.
    state.views[static_cast<std::size_t>(game)].needsUpdate =
        updated ? false : (filesMissing || NeedUpdate(ctx, game));
  }
  ctx.port.Post(WindowMessage::kGameTaskDone, game);
  bool started = false;
  if (startAfter) {
    started = StartGame(ctx);
  } else {
    ctx.log.Write("INFO", kTagUpdate, "update-only done, waiting for Start click");
  }
  ctx.port.Post(WindowMessage::kGameStateChanged, game);
  return started;
}

bool StartGame(GameTaskContext& ctx) {
  auto& state = ctx.state;
  // Any current game other than 1 is started as the first one. Zones count from 1, so index 1
  // gives "/zone:2".
  const int g = state.currentGame == 1 ? 1 : 0;
  const GameEntry& entry = state.games[static_cast<std::size_t>(g)];
  const std::string exe = GameExePath(state.paths.gameRoot, entry);
  const std::string param = fmt::format("/zone:{}", g + 1);
  // Found and run through the game folder as its files are written: a
  // folder swapped for a link out of it runs nothing from elsewhere.
  const std::string relative = platform::to_local_path(entry.exePath);
  auto folder = platform::ContainedFolder::open(GameFolder(state, g));
  std::optional<struct stat> found;
  // A path that is refused here leaves `found` empty and ends in the same box as a missing file.
  if (folder && platform::is_safe_relative_path(entry.exePath)) {
    if (auto st = folder->stat(relative)) found = *st;
  }
  if (!found || S_ISDIR(found->st_mode)) {
    (void)ctx.port.MessageBox({"游戏主程序未找到，请重新下载。", base::ToUtf8(state.settings.displayName),
                               base::MessageIcon::kWarning, true});
    return false;
  }
  ctx.log.Write("INFO", "StartGame", fmt::format("exe={} param={}", exe, param));
  // `*folder` holds a value here, because `found` is only set once the folder has been opened.
  // `exe` serves the log alone.
  if (auto started = platform::spawn_detached_in(*folder, relative, {param}); !started) {
    ctx.log.Write("ERROR", "StartGame", fmt::format("exe={} not started: {}", exe, started.error().chain_text()));
    (void)ctx.port.MessageBox({"游戏主程序无法启动，可能已损坏。\n请点击“手动更新”修复游戏后重试。",
                               base::ToUtf8(state.settings.displayName), base::MessageIcon::kWarning, true});
    return false;
  }
  return true;
}

}  // namespace sorvel::engine
