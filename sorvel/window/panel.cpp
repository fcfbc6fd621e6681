// The game panel: the game box of the selected zone with its start,
// download or coming-soon state, the two zone cards, the versions and the
// manual-update button. UI thread only.
#include "sorvel/window/panel.hpp"

#include <array>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/shell/launcher_ini.hpp"
#include "sorvel/engine/update/game_update.hpp"
#include "sorvel/engine/update/versions.hpp"
#include "sorvel/window/cover_image.hpp"
#include "sorvel/window/main_window.hpp"

namespace sorvel::window {
namespace {

using skin::Control;
using skin::ControlTree;

// Paints the panel's controls from the shared state, where each slot's view holds texts and flags
// and the selected zone decides which view the title, action buttons and version lines read.
// BuildGamePanel fills the shown boxes once startup is ready, then lays the selected zone's button
// state over box 0. SelectZone changes the selection first and repaints through the same helpers.
// Version texts go from RefreshVersionInfo into the view and from there through ShowVersionInfo to
// the controls; a missing remote version is fetched in a task whose result returns through
// RunOnUi.
std::string utf8_of(const std::u16string& s) { return base::ToUtf8(s); }

}  // namespace

// Keeps what follows the first ASCII colon: "v:1.2" gives "1.2", and text without a colon passes
// unchanged. Empty text, or nothing after the colon, becomes "--".
std::u16string DisplayVersion(const std::u16string& text) {
  if (text.empty()) return u"--";
  const auto colon = text.find(u':');
  if (colon == std::u16string::npos) return text;
  std::u16string rest = text.substr(colon + 1);
  return rest.empty() ? u"--" : rest;
}

// Any selection other than 1 maps to slot 0, so the index stays in range even before
// BuildGamePanel has corrected a bad value.
engine::GameView& MainWindow::ZoneView() {
  return deps_.state.views[deps_.state.selectedZone == 1 ? 1 : 0];
}

const engine::GameEntry& MainWindow::ZoneEntry() const {
  return deps_.state.games[deps_.state.selectedZone == 1 ? 1 : 0];
}

void MainWindow::BuildGamePanel() {
  auto& state = deps_.state;
  // Does nothing until startup has finished, so a caller that comes too early has to call again.
  if (!state.startupReady.load()) return;
  auto& t = tree();
  t.Show(gamectrl_);
  Show("zone_list");
  if (!state.settings.displayName.empty() && deps_.host != nullptr) deps_.host->SetTitle(utf8_of(state.settings.displayName));
  for (int i = 0; i < engine::kGameSlots; ++i) {
    Control* box = boxes_[static_cast<std::size_t>(i)];
    if (box == nullptr) continue;
    const engine::GameView& view = state.views[static_cast<std::size_t>(i)];
    if (!view.shown) {
      t.Hide(box);
      continue;
    }
    t.Hide(ControlTree::FindIn(box, "menubtn"));
    t.Hide(ControlTree::FindIn(box, "menu_box"));
    Control* start = FindGameControl(i, "start_box");
    Control* download = FindGameControl(i, "download_box");
    Control* progress = FindGameControl(i, "progress_box");
    // Tested before the view's flags, so no flag can bring a button back in this box.
    if (i == 5) {
      // The sixth box only ever shows a game's name and picture.
      t.Hide(start);
      t.Hide(download);
      t.Hide(progress);
    } else if (view.comingSoon) {
      t.Show(start);
      StyleStartButton(ControlTree::FindIn(box, "btn_start"), "敬请期待");
      t.Hide(download);
    } else if (view.refused) {
      t.Hide(start);
      t.Hide(download);
    } else {
      // The two flags are independent here: each box follows its own, so both or neither can be
      // visible.
      t.SetVisible(start, view.installed);
      if (view.installed) StyleStartButton(ControlTree::FindIn(box, "btn_start"), "启动");
      t.SetVisible(download, view.needsDownload);
      if (view.needsDownload) {
        StyleStartButton(ControlTree::FindIn(box, "btn_download_main"), "下载游戏");
        StyleStartButton(ControlTree::FindIn(box, "btn_download"), "下载游戏");
      }
    }
    t.SetAttribute(ControlTree::FindIn(box, "gamename"), "text", utf8_of(view.name));
    t.SetAttribute(ControlTree::FindIn(box, "gamever"), "text", utf8_of(view.type));
    t.SetAttribute(ControlTree::FindIn(box, "gametext"), "text", utf8_of(view.text));
    ApplyScaledImage(t, images_, ControlTree::FindIn(box, "Backimg"), utf8_of(view.backgroundImage),
                     state.paths.tmpFolder);
    if (i == 0) UpdateForceUpdateButton();
    t.Hide(ControlTree::FindIn(box, "Icon"));
    ShowVersionLabels(i);
  }
  // PaintZoneList compares the raw number with 0 and 1, so a stray value would leave neither card
  // marked. It is reset before anything below paints from it.
  if (state.selectedZone != 0 && state.selectedZone != 1) state.selectedZone = 0;
  state.currentGame = state.selectedZone;
  PaintZoneList();
  // Has to follow the loop, which set box 0's buttons from slot 0's view. With zone 1 selected,
  // this replaces them with the state of slot 1.
  UpdateActionButtons();
  ShowZoneTitle();
  ShowVersionInfo();
  Hide("single_banner");
  FillNewsList();
  SelectInfoTab();
  Control* footer = t.Find("footer_text");
  t.SetAttribute(footer, "text", "");
  t.Hide(footer);
  LoadLanguage();
  // The language texts may carry a footer again.
  t.SetAttribute(footer, "text", "");
  t.Hide(footer);
  t.InvalidateAll();
}

void MainWindow::ShowZoneTitle() {
  auto& t = tree();
  const engine::GameView& view = ZoneView();
  std::string hero = utf8_of(view.name);
  if (hero.empty() && deps_.state.selectedZone == 0) hero = kDefaultZoneTitle;
  t.SetAttribute(t.Find("single_hero"), "text", hero);
  // Refusal outranks a pending update, so a refused zone is never shown as needing one.
  std::string status = view.refused ? std::string(kUnavailableText) : view.needsUpdate ? "[需要更新]" : "[就绪]";
  if (deps_.state.settings.usingEmbeddedConfig) status += "  " + std::string(kBuiltInConfigText);
  t.SetAttribute(t.Find("single_status"), "text", status);
}

void MainWindow::PaintZoneList() {
  auto& t = tree();
  const std::array<std::string, 2> titles = {utf8_of(deps_.state.views[0].name), utf8_of(deps_.state.views[1].name)};
  for (int z = 0; z < 2; ++z) {
    const bool selected = z == deps_.state.selectedZone;
    const std::string n = std::to_string(z);
    Control* wrap = t.Find("zone_wrap" + n);
    t.SetAttribute(wrap, "bordersize", "0");
    t.SetAttribute(wrap, "bkcolor", selected ? "cta_yellow" : "zone_card_off");
    t.Hide(t.Find("zone_dot" + n));
    Control* mark = t.Find("zone_mark" + n);
    t.SetVisible(mark, selected);
    t.SetBkImage(mark, "file='zone_corner.png' dest='0,0,22,22'");
    // The first card stays visible even without a name; the second appears only once its view has
    // one.
    t.SetVisible(wrap, z == 0 || !titles[static_cast<std::size_t>(z)].empty());
    Control* row = t.Find("zone_row" + n);
    const char* normal = selected ? "cta_brown" : "textdefaultcolor";
    t.SetAttribute(row, "text", titles[static_cast<std::size_t>(z)]);
    t.SetAttribute(row, "align", "center");
    t.SetAttribute(row, "textpadding", "18,0,0,0");
    t.SetAttribute(row, "normaltextcolor", normal);
    t.SetAttribute(row, "hottextcolor", selected ? "cta_brown" : "cta_yellow");
    t.SetAttribute(row, "pushedtextcolor", normal);
  }
}

// Box 0 serves whichever zone is selected: the flags come from ZoneView, while the controls are
// always those of slot 0.
void MainWindow::UpdateActionButtons() {
  auto& t = tree();
  auto& state = deps_.state;
  // Progress is hidden only when nothing is running, so a repaint during a task leaves its
  // progress box alone.
  if (state.busy.load() == 0) t.Hide(FindGameControl(0, "progress_box"));
  const engine::GameView& view = ZoneView();
  Control* start = FindGameControl(0, "start_box");
  Control* download = FindGameControl(0, "download_box");
  // Checked before coming soon, so a view with both flags set ends with neither button.
  if (view.refused) {
    t.Hide(start);
    t.Hide(download);
    Hide("btn_force_update");
    Hide("side_version");
    return;
  }
  if (view.comingSoon || ZoneEntry().available == 2) {
    t.Show(start);
    StyleStartButton(ControlTree::FindIn(start, "btn_start"), "敬请期待");
    t.Hide(download);
    Hide("btn_force_update");
    Hide("side_version");
    return;
  }
  t.SetVisible(start, view.installed);
  if (view.installed) StyleStartButton(ControlTree::FindIn(start, "btn_start"), "启动");
  t.SetVisible(download, view.needsDownload);
  if (view.needsDownload) StyleStartButton(ControlTree::FindIn(download, "btn_download_main"), "下载游戏");
  UpdateForceUpdateButton();
}

void MainWindow::UpdateForceUpdateButton() {
  const auto& state = deps_.state;
  const engine::GameEntry& entry = ZoneEntry();
  // The manual update needs an available entry, a view that is not coming soon, at least one of
  // the two links and no running task. The side version label shares the condition, so the two
  // appear and vanish together.
  const bool shown = state.selectedZone <= 5 && entry.available == 1 && !ZoneView().comingSoon &&
                     (!entry.upgradeLink.empty() || !entry.dunDownloadLink.empty()) && state.busy.load() == 0;
  tree().SetVisible(tree().Find("btn_force_update"), shown);
  tree().SetVisible(tree().Find("side_version"), shown);
  ShowVersionInfo();
}

void MainWindow::SelectZone(int zone) {
  auto& state = deps_.state;
  // A running task blocks switching, and choosing the current zone again does nothing, so it
  // starts no extra news fetch.
  if (state.busy.load() != 0 || (zone != 0 && zone != 1) || zone == state.selectedZone) return;
  // Set before any repaint, because the helpers below find their view through the selected zone.
  state.selectedZone = zone;
  state.currentGame = zone;
  engine::WriteSelectedZone(state.paths.exeFolder, zone);
  PaintZoneList();
  UpdateActionButtons();
  // The title above names the zone shown, as the panel built for it would.
  ShowZoneTitle();
  StartBackgroundVideo();
  // Every switch takes a new number, for instance 5 after 4, so a fetch begun for the previous
  // zone can be told apart from this one.
  const int generation = ++state.newsGeneration;
  StartFetchNews(zone, generation);
}

// Chooses the buttons by looking for the game's folder instead of trusting the stored flags. If
// one of the three boxes is missing, it returns before changing anything.
void MainWindow::ShowGameBoxByState(int game) {
  if (game < 0 || game >= engine::kGameSlots) return;
  auto& t = tree();
  const bool exists = GameFolderExists(game);
  Control* progress = FindGameControl(game, "progress_box");
  Control* start = FindGameControl(game, "start_box");
  Control* download = FindGameControl(game, "download_box");
  if (progress == nullptr || start == nullptr || download == nullptr) return;
  Control* box = GameBox(game);
  t.Hide(progress);
  const auto repaint = [&] {
    for (Control* c : {progress, start, download, box}) t.Invalidate(c);
  };
  if (game == 5) {
    t.Hide(start);
    t.Hide(download);
    repaint();
    return;
  }
  engine::GameView& view = deps_.state.views[static_cast<std::size_t>(game)];
  t.SetVisible(start, exists);
  t.SetVisible(download, !exists);
  // Written back to the view so that a later UpdateActionButtons, which reads only the flags,
  // makes the same choice. Here the two are always opposites.
  view.installed = exists;
  view.needsDownload = !exists;
  if (exists) StyleStartButton(ControlTree::FindIn(box, "btn_start"), "启动");
  UpdateForceUpdateButton();
  repaint();
  // Comes before ShowVersionLabels, which displays the texts this call rebuilds.
  RefreshVersionInfo(game, exists);
  ShowVersionLabels(game);
  t.InvalidateAll();
}

void MainWindow::RefreshVersionInfo(int game, bool readLocal) {
  if (game < 0 || game >= engine::kGameSlots) return;
  auto& state = deps_.state;
  engine::GameView& view = state.views[static_cast<std::size_t>(game)];
  // Cleared before the checks, so an entry that is unavailable or has neither link nor path leaves
  // both texts empty, and they display as "--".
  view.currentVersionText.clear();
  view.latestVersionText.clear();
  const engine::GameEntry& entry = state.games[static_cast<std::size_t>(game)];
  if ((entry.upgradeLink.empty() && entry.upgradePath.empty()) || entry.available != 1) return;
  // The start-up worker has usually found it already; else it is asked for
  // off the window's thread and the texts show it once it is known.
  if (view.remoteVersion.empty()) FetchRemoteVersion(game);
  // Without readLocal the disk is not read, and the formatter gets an empty local version.
  const std::u16string local =
      readLocal ? engine::ReadLocalVersion(engine::GameFolder(state, game)) : std::u16string();
  engine::FormatVersionTexts(local, view.remoteVersion, view.currentVersionText, view.latestVersionText);
}

void MainWindow::FetchRemoteVersion(int game) {
  // A game task running finds the version itself.
  if (versionFetching_[static_cast<std::size_t>(game)] || deps_.state.busy.load() != 0) return;
  // Allows one fetch per slot at a time. The flag is cleared on the UI thread when the result
  // arrives, even an empty one, so a later refresh can ask again.
  versionFetching_[static_cast<std::size_t>(game)] = true;
  const engine::GameEntry& entry = deps_.state.games[static_cast<std::size_t>(game)];
  // Link and path are captured by value, so the task does not read the games table while it runs.
  deps_.tasks.Start(Task::kFetchVersion, [this, game, link = entry.upgradeLink,
                                          path = entry.upgradePath](std::stop_token) {
    const std::string remote = engine::FetchRemoteVersion(
        link, path, deps_.log, deps_.clock != nullptr ? *deps_.clock : quillet::base::system_clock());
    deps_.port.RunOnUi([this, game, remote] {
      versionFetching_[static_cast<std::size_t>(game)] = false;
      engine::GameView& view = deps_.state.views[static_cast<std::size_t>(game)];
      // A game task running now finds the version itself and owns the field.
      if (remote.empty() || !view.remoteVersion.empty() || deps_.state.busy.load() != 0) return;
      view.remoteVersion = base::ToWide(remote, base::CodePage::kUtf8);
      // The remote version is now filled in, so this refresh formats the texts without starting
      // another fetch.
      RefreshVersionInfo(game, GameFolderExists(game));
      ShowVersionLabels(game);
    });
  });
}

// The box's own version labels are kept hidden; the versions appear in the info panel and side
// label instead. Those follow the selected zone, so other slots need no repaint, apart from slot
// 0, which always triggers one.
void MainWindow::ShowVersionLabels(int game) {
  tree().Hide(FindGameControl(game, "version_current"));
  tree().Hide(FindGameControl(game, "version_latest"));
  if (game == deps_.state.selectedZone || game == 0) ShowVersionInfo();
}

void MainWindow::ShowVersionInfo() {
  auto& t = tree();
  const engine::GameView& view = ZoneView();
  // Used for both the info line and the side label, so the two cannot disagree about the installed
  // version.
  const std::string current = utf8_of(DisplayVersion(view.currentVersionText));
  t.SetAttribute(t.Find("info_local"), "text", "[本地版本]: " + current);
  t.SetAttribute(t.Find("info_latest"), "text", "[最新版本]: " + utf8_of(DisplayVersion(view.latestVersionText)));
  t.SetAttribute(t.Find("btn_force_update"), "text", "手动更新");
  t.SetAttribute(t.Find("side_version"), "text", "版本号：" + current);
}

void MainWindow::ShowNewsTab() {
  for (const char* name : {"single_info", "panel_notice", "tab_notice", "tab_notice_line", "btn_notice_more"}) Show(name);
  Hide("panel_status");
}

// Makes news the visible tab and hides the status panel along with its tab and underline, whatever
// was showing before.
void MainWindow::SelectInfoTab() {
  Hide("panel_status");
  Show("panel_notice");
  Hide("tab_status");
  Hide("tab_status_line");
  tree().SetAttribute(tree().Find("tab_notice"), "normaltextcolor", "info_gold");
  Show("tab_notice_line");
}

}  // namespace sorvel::window
