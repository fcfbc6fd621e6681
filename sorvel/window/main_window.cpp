#include "sorvel/window/main_window.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/config/launcher_config.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/engine/shell/launcher_ini.hpp"
#include "sorvel/engine/shell/web_link.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/window/download_progress.hpp"
#include "sorvel/window/panel.hpp"
#include "sorvel/window/progress.hpp"
#include "sorvel/window/video_bg.hpp"

namespace sorvel::window {
namespace {

using engine::WindowMessage;
using skin::Control;

// Clicks on these leave the settings menu and the font drawer open.
const std::set<std::string_view> kMenuNames = {"btn_settings",    "btn_window_repair", "btn_font_menu",
                                               "btn_font_ali",    "btn_font_mingliu",  "btn_font_wenkai",
                                               "btn_font_xihei"};

constexpr std::array<std::string_view, 6> kBoxNames = {"game1_box", "game2_box", "game3_box",
                                                       "game4_box", "game5_box", "game6_box"};

std::string to_utf8(const std::u16string& s) { return base::ToUtf8(s); }

}  // namespace

MainWindow::MainWindow(const skin::SkinSource& source, WindowDeps deps)
    : source_(source), deps_(std::move(deps)), images_(source) {
  if (!deps_.exit_process) deps_.exit_process = [](int code) { ::_exit(code); };
  deps_.port.SetHandler([this](WindowMessage m, std::intptr_t w) { OnMessage(m, w); });
}

std::unique_ptr<Control> MainWindow::CreateCustomControl(std::string_view xml_class) {
  if (xml_class == "DownloadProgress") return std::make_unique<DownloadProgress>();
  if (xml_class == "VideoBg") return std::make_unique<VideoBg>();
  return skin::placeholder_custom_controls()(xml_class);
}

quillet::base::Result<void> MainWindow::Build() {
  skin_ = QUILLET_TRY(skin::LoadSkin(source_, &MainWindow::CreateCustomControl));
  return {};
}

void MainWindow::OnWindowReady() {
  auto& state = deps_.state;
  auto& paths = state.paths;
  // The program's folder and name.
  const auto slash = deps_.exe_path.rfind('/');
  paths.exeFolder = slash == std::string::npos ? "./" : deps_.exe_path.substr(0, slash + 1);
  paths.exeFileName = slash == std::string::npos ? deps_.exe_path : deps_.exe_path.substr(slash + 1);
  // What a self-update leaves behind; a build started by one runs from
  // beside the program until it has proved itself.
  if (!deps_.started_by_update) {
    for (const std::string& leftover :
         {paths.exeFolder + paths.exeFileName + ".old", paths.exeFolder + "_self_update_new",
          paths.exeFolder + "_update_restart.sh"}) {
      ::unlink(leftover.c_str());
    }
    engine::RemoveStartedMarker(paths.exeFolder + std::string(engine::kStartedMarkerName));
  }
  state.selectedZone = ReadSelectedZone();
  state.currentGame = state.selectedZone;
  paths.gameRoot = paths.exeFolder + "Game/";
  paths.tmpFolder = paths.exeFolder + "tmp/";
  paths.softFolder = paths.exeFolder + "soft/";

  deps_.log.OpenLog();
  deps_.log.Write("INFO", "Startup",
                  fmt::format("version={} config={} exe_dir={}", engine::kLauncherBuild,
                              state.endpoints.ConfigIniUrl(), paths.exeFolder));
  // The window's start-up state, shown while Config.ini loads: no game
  // panel, and only its own buttons act.
  auto& t = tree();
  t.Hide(t.Find("btn_yc"));
  gamectrl_ = t.Find("gamectrl");
  for (int i = 0; i < engine::kGameSlots; ++i) boxes_[i] = t.Find(kBoxNames[i]);
  t.Hide(gamectrl_);
  t.SetClickHandler([this](const skin::ClickEvent& e) { return OnClick(e); });
  if (Control* footer = t.Find("footer_text")) {
    t.SetAttribute(footer, "text", "");
    t.Hide(footer);
  }
  t.Hide(t.Find("btn_recharge"));
  UpdateForceUpdateButton();  // hidden: no game slot is known yet
  // Until the panel is built the window says that it is connecting, not
  // empty zone cards and "no news".
  t.Hide(t.Find("zone_list"));
  t.SetAttribute(t.Find("single_status"), "text", std::string(kConnectingText));
  FillNewsList();
  if (state.settings.settingsLoaded) return FinishWindowReady();
  // A slow server would otherwise hold the window back for the whole wait.
  loadingConfig_ = true;
  deps_.tasks.Start(Task::kLoadConfig, [this](std::stop_token) {
    LoadRemoteConfig();
    deps_.port.RunOnUi([this] {
      loadingConfig_ = false;
      FinishWindowReady();
    });
  });
}

void MainWindow::FinishWindowReady() {
  auto& state = deps_.state;
  const auto& paths = state.paths;
  RelocateOnFirstRun();
  if (!state.settings.displayName.empty() && deps_.host != nullptr) {
    deps_.host->SetTitle(to_utf8(state.settings.displayName));
  }
  ExtractSoftTools();
  StartBackgroundVideo();
  SetSevenZipProgram(paths.softFolder + "7z");

  auto& t = tree();
  LoadLanguage();
  UpdateForceUpdateButton();
  ShowNewsTab();
  t.Hide(t.Find("btn_recharge"));
  deps_.tasks.Start(Task::kRunStartup, [this](std::stop_token st) { RunStartupFlow(st); });
  StartFetchNews(state.selectedZone, state.newsGeneration.load());
}

void MainWindow::OnMessage(WindowMessage message, std::intptr_t wparam) {
  auto& state = deps_.state;
  switch (message) {
    case WindowMessage::kStartupDone:
      BuildGamePanel();
      break;
    case WindowMessage::kGameTaskDone:
      deps_.port.StopTimer(engine::kTimerDownloadProgress);
      ShowGameBoxByState(static_cast<int>(wparam));
      state.busy.store(0);
      // A finished download arrives still busy: the manual update comes back
      // only now.
      UpdateForceUpdateButton();
      SelectInfoTab();
      break;
    case WindowMessage::kGameStateChanged:
      if (wparam >= 0 && wparam < engine::kGameSlots) {
        const int game = static_cast<int>(wparam);
        RefreshVersionInfo(game, GameFolderExists(game));
        ShowVersionLabels(game);
        // "[需要更新]" or "[就绪]" as the task left it: a failed repair
        // must not leave the zone saying ready.
        if (game == state.selectedZone) ShowZoneTitle();
        tree().InvalidateAll();
      }
      SelectInfoTab();
      break;
    case WindowMessage::kNewsReady:
      StartNewsMarquee();
      FillNewsList();
      break;
    case WindowMessage::kVersionInfo:
      state.versionState.store(static_cast<int>(wparam));
      ShowVersionInfo();
      break;
    case WindowMessage::kFontSwitched: {
      tree().Hide(tree().Find("font_switch_tip"));
      const bool ok = wparam != 0;
      deps_.port.MessageBox({ok ? "替换成功" : "替换失败，请先关闭游戏后再试。", Caption(""),
                             ok ? base::MessageIcon::kInformation : base::MessageIcon::kWarning, true});
      break;
    }
    case WindowMessage::kVideoFrame:
      tree().Invalidate(tree().Find("single_bg"));
      break;
  }
}

std::string MainWindow::Caption(std::string_view fallback) const {
  const auto& name = deps_.state.settings.displayName;
  return name.empty() ? std::string(fallback) : to_utf8(name);
}

void MainWindow::ShowBox(std::string text, std::string caption_fallback, base::MessageIcon icon) {
  deps_.port.MessageBox({std::move(text), Caption(caption_fallback), icon, true});
}

bool MainWindow::GameFolderExists(int game) const {
  const auto& entry = deps_.state.games[static_cast<std::size_t>(game)];
  return platform::is_directory(deps_.state.paths.gameRoot + entry.folderName + "/");
}

void MainWindow::Hide(std::string_view name) { tree().Hide(tree().Find(name)); }
void MainWindow::Show(std::string_view name) { tree().Show(tree().Find(name)); }
void MainWindow::HideInBox(std::string_view name) {
  tree().Hide(skin::ControlTree::FindIn(GameBox(deps_.state.currentGame), name));
}
void MainWindow::ShowInBox(std::string_view name) {
  tree().Show(skin::ControlTree::FindIn(GameBox(deps_.state.currentGame), name));
}

Control* MainWindow::GameBox(int game) const {
  if (game < 0 || game >= engine::kGameSlots) return nullptr;
  return boxes_[static_cast<std::size_t>(game == 1 ? 0 : game)];
}

Control* MainWindow::FindGameControl(int game, std::string_view name) const {
  Control* ctrlbox = skin::ControlTree::FindIn(GameBox(game), "ctrlbox");
  return skin::ControlTree::FindIn(ctrlbox, name);
}

void MainWindow::StartProgress() {
  ResetDownloadProgress(GameBox(deps_.state.currentGame));
  deps_.port.StartTimer(engine::kTimerDownloadProgress, engine::kProgressPeriod, [this] { ProgressTimerProc(); });
}

void MainWindow::ProgressTimerProc() {
  if (deps_.state.busy.load() != 1) {
    deps_.port.StopTimer(engine::kTimerDownloadProgress);
    return;
  }
  const int game = deps_.state.currentGame;
  if (game >= engine::kGameSlots) return;
  window::OnProgressTick(tree(), GameBox(game), deps_.state.progressPercent.load());
  ShowRetryText(GameBox(game));
}

void MainWindow::ResetDownloadProgress(skin::Control* box) { window::ResetDownloadProgress(tree(), box); }

void MainWindow::SetSevenZipProgram(const std::string& path) { deps_.state.sevenZip.sevenZipPath = path; }

void MainWindow::KillSevenZip() { deps_.state.sevenZip.Kill(); }

bool MainWindow::OnClick(const skin::ClickEvent& event) {
  if (event.control == nullptr) return true;
  const std::string name = event.control->name();
  if (loadingConfig_ && name != "closebtn" && name != "minbtn") return true;
  auto& t = tree();
  auto& state = deps_.state;
  if (!kMenuNames.contains(name)) {
    if (Control* menu = t.Find("settings_menu"); skin::ControlTree::IsVisible(menu)) t.Hide(menu);
    Hide("font_drawer");
  }
  // Rows that act wherever the control is.
  if (name == "btn_settings") {
    Control* menu = t.Find("settings_menu");
    if (skin::ControlTree::IsVisible(menu)) {
      t.Hide(menu);
      Hide("font_drawer");
    } else {
      t.Show(menu);
    }
    return true;
  }
  if (name == "btn_font_menu") {
    Control* drawer = t.Find("font_drawer");
    t.SetVisible(drawer, !skin::ControlTree::IsVisible(drawer));
    return true;
  }
  if (name == "btn_window_repair") {
    Hide("settings_menu");
    Hide("font_drawer");
    const int removed = RepairWindowCompat();
    deps_.log.Write("INFO", "WindowRepair", fmt::format("removed={}", removed));
    ShowBox(removed > 0 ? "已清理窗口兼容性设置。\n请重新打开游戏。" : "没有找到需要清理的窗口兼容性设置。", "窗口修复",
            base::MessageIcon::kInformation);
    return true;
  }
  if (name.starts_with("btn_font_") && kMenuNames.contains(name)) {
    FontSwitchClick(std::string_view(name).substr(9));
    return true;
  }
  if (name == "btn_video_sound") {
    ToggleVideoSound();
    return true;
  }
  if (name == "btn_notice_more") {
    OpenWebLink(state.settings.homeUrl);
    return true;
  }
  if (name == "zone_row0" || name == "zone_row1") {
    SelectZone(name == "zone_row1" ? 1 : 0);
    return true;
  }
  // A per-game click: the box around its ctrlbox names the game.
  if (Control* ctrlbox = skin::ControlTree::FindAncestor(event.control, "ctrlbox")) {
    if (state.busy.load() != 0) return false;
    if (const Control* box = ctrlbox->parent()) {
      for (int i = 0; i < engine::kGameSlots; ++i) {
        if (box->name() == kBoxNames[i]) {
          state.currentGame = i;
          break;
        }
      }
    }
    return OnGameClick(name);
  }
  return OnOtherClick(name, event);
}

bool MainWindow::OnGameClick(std::string_view name) {
  auto& state = deps_.state;
  auto& t = tree();
  if (name == "menubtn") {
    ShowInBox("menu_box");
    // Hidden again once the pointer leaves it: a short UI timer, no thread.
    deps_.port.StartTimer(engine::kTimerDownloadProgress + 10, std::chrono::milliseconds(100), [this] {
      deps_.port.StartTimer(engine::kTimerDownloadProgress + 10, std::chrono::milliseconds(10), [this] {
        Control* menu = skin::ControlTree::FindIn(GameBox(deps_.state.currentGame), "menu_box");
        if (menu == nullptr) return;
        const auto [x, y] = tree().last_mouse();
        const skin::Rect& r = menu->rect();
        if (x < r.left || x > r.right || y < r.top || y > r.bottom) {
          tree().Hide(menu);
          deps_.port.StopTimer(engine::kTimerDownloadProgress + 10);
        }
      });
    });
    return true;
  }
  if (name == "btn_download_main") {
    state.currentGame = state.selectedZone;
    const auto& entry = state.games[static_cast<std::size_t>(state.currentGame)];
    if (state.currentGame > 1 || entry.available != 1) return true;
    deps_.log.Write("INFO", "DownloadGame",
                    fmt::format("user clicked download, game={} download_link={}", entry.name, entry.downloadLink));
    HideInBox("menu_box");
    HideInBox("start_box");
    HideInBox("download_box");
    ShowInBox("progress_box");
    StartProgress();
    SelectInfoTab();
    // Busy first: the manual update is hidden while the task runs.
    state.busy.store(1);
    UpdateForceUpdateButton();
    deps_.tasks.Start(Task::kDownloadGame, [this](std::stop_token st) { DownloadGameFlow(st); });
    return true;
  }
  if (name == "btn_link1" || name == "btn_link2") {
    HideInBox("menu_box");
    const auto& entry = state.games[static_cast<std::size_t>(state.currentGame)];
    const std::string& link = name == "btn_link1" ? entry.link1 : entry.link2;
    if (!link.empty()) OpenWebLink(link);
    return true;
  }
  if (name == "btn_start") {
    state.currentGame = state.selectedZone;
    const int game = state.currentGame;
    const auto& entry = state.games[static_cast<std::size_t>(game)];
    // Coming soon, or refused: nothing to start.
    if (game > 1 || entry.available != 1) return true;
    HideInBox("menu_box");
    // Busy first: the manual update is hidden while the task runs, and the
    // task finds the remote version itself.
    state.busy.store(1);
    RefreshVersionInfo(game, GameFolderExists(game));
    ShowVersionLabels(game);
    state.startAfterUpdate.store(true);
    deps_.log.Write("INFO", "StartBtn",
                    fmt::format("start (auto-update if needed) game={} needsUpdate={}", game,
                                state.views[static_cast<std::size_t>(game)].needsUpdate ? 1 : 0));
    HideInBox("start_box");
    ShowInBox("progress_box");
    StartProgress();
    UpdateForceUpdateButton();
    deps_.tasks.Start(Task::kUpdateGame, [this](std::stop_token st) { UpdateGameFlow(st); });
    return true;
  }
  (void)t;
  return true;  // any other control of a game box
}

bool MainWindow::OnOtherClick(std::string_view name, const skin::ClickEvent& event) {
  auto& state = deps_.state;
  const auto& s = state.settings;
  if (name.starts_with("notice_line") && name.size() == 12 && name[11] >= '0' && name[11] <= '3') {
    const auto news = state.News();
    const auto i = static_cast<std::size_t>(name[11] - '0');
    if (i < news.size() && !news[i].link.empty()) OpenWebLink(news[i].link);
    return true;
  }
  if (name == "news_marquee") {
    const Control* box = tree().Find("news_marquee_box");
    std::string link = CurrentMarqueeItem(event.x - (box != nullptr ? box->rect().left : 0));
    const auto news = state.News();
    if (link.empty() && !news.empty()) link = news.front().link;
    OpenWebLink(link);
    return true;
  }
  if (name == "btn_force_update") {
    if (state.busy.load() != 0) return true;
    state.currentGame = state.selectedZone;
    const int game = state.currentGame;
    const auto& entry = state.games[static_cast<std::size_t>(game)];
    if (game > 1 || entry.available != 1 || (entry.upgradeLink.empty() && entry.dunDownloadLink.empty())) return true;
    if (!GameFolderExists(game)) {
      ShowBox("请先下载游戏。", "", base::MessageIcon::kInformation);
      return true;
    }
    state.startAfterUpdate.store(false);
    state.forceUpdate.store(true);
    deps_.log.Write("INFO", "Update", "manual force update");
    HideInBox("start_box");
    HideInBox("download_box");
    ShowInBox("progress_box");
    StartProgress();
    SelectInfoTab();
    // Busy first: the manual update is hidden while the task runs.
    state.busy.store(1);
    UpdateForceUpdateButton();
    deps_.tasks.Start(Task::kUpdateGame, [this](std::stop_token st) { UpdateGameFlow(st); });
    return true;
  }
  if (name == "tab_notice") {
    SelectInfoTab();
    return true;
  }
  if (name == "closebtn") {
    // Downloads are cut off; their partial files stay for the next resume.
    KillSevenZip();
    deps_.exit_process(0);
    return true;
  }
  if (name == "btn_home" || name == "homebtn" || name == "btn_zy") {
    OpenWebLink(s.homeUrl);
    return true;
  }
  const auto first_link = [&](std::string engine::GameEntry::*field) {
    const int current = state.currentGame;
    if (current >= 0 && current < engine::kGameSlots) {
      const std::string& own = state.games[static_cast<std::size_t>(current)].*field;
      if (!own.empty()) return own;
    }
    for (const auto& g : state.games) {
      if (!(g.*field).empty()) return g.*field;
    }
    return std::string();
  };
  if (name == "btn_register") {
    OpenWebLink(!s.registerUrl.empty() ? s.registerUrl : first_link(&engine::GameEntry::link1));
    return true;
  }
  if (name == "btn_recharge") {
    std::string link = !s.rechargeUrl.empty() ? s.rechargeUrl : first_link(&engine::GameEntry::link2);
    OpenWebLink(!link.empty() ? link : s.qqUrl);
    return true;
  }
  if (name == "btn_gjx") {
    StartToolkitDownload();
    return true;
  }
  if (name == "btn_qq" || name == "qqbtn") {
    OpenWebLink(s.qqUrl);
    return true;
  }
  if (name == "btn_sorvel_desk") {
    ExtractSoftTools();
    StartRemoteAssistance();
    return true;
  }
  return true;  // the language buttons, tabs, banners, flags and the rest do nothing
}

void MainWindow::FontSwitchClick(std::string_view variant) {
  Hide("settings_menu");
  Hide("font_drawer");
  const auto& state = deps_.state;
  const auto& entry = state.games[state.selectedZone == 1 ? 1 : 0];
  const std::string exe = GameExePath(entry);
  const auto sep = exe.find_last_of("/\\");
  if (sep == std::string::npos) {
    ShowBox("请先下载游戏。", "", base::MessageIcon::kInformation);
    return;
  }
  const std::string folder = exe.substr(0, sep + 1);
  (void)platform::create_parent_dirs(folder + "l2font.ttf");
  if (Control* tip = tree().Find("font_switch_tip")) {
    tree().SetAttribute(tip, "text", "切换中");
    tree().Show(tip);
  }
  deps_.tasks.Start(Task::kFontSwitch, [this, v = std::string(variant), folder](std::stop_token st) {
    FontSwitchFlow(v, folder, st);
  });
}

bool MainWindow::OnCloseRequest() {
  deps_.port.StopTimer(engine::kTimerNewsMarquee);
  // Workers hold the state and the port: they end before either goes.
  if (!deps_.tasks.StopAll(kWorkerStopBound)) {
    // One would not stop: end here rather than free what it still uses.
    deps_.exit_process(0);
    return true;
  }
  deps_.port.Teardown();
  deps_.port.StopTimer(engine::kTimerDownloadProgress);
  return true;
}

void MainWindow::OnMouseDown(int x, int y) {
  if (deps_.host == nullptr) return;
  const auto [left, top] = deps_.host->Position();
  const skin::Rect& root = tree().root().rect();
  drag_.Press(x, y, skin::Rect{left, top, left + root.width(), top + root.height()});
}

void MainWindow::OnMouseMove(int screen_x, int screen_y) {
  if (deps_.host == nullptr || !drag_.dragging()) return;
  const auto [left, top] = deps_.host->Position();
  if (const auto to = drag_.Move(screen_x - left, screen_y - top)) deps_.host->MoveTo(to->first, to->second);
}

void MainWindow::OnMouseUp() { drag_.Release(); }

void MainWindow::LoadRemoteConfig() {
  engine::HttpClient client(deps_.log);
  (void)engine::LoadRemoteConfig(deps_.state, client, deps_.log);
}

int MainWindow::ReadSelectedZone() { return engine::ReadSelectedZone(deps_.state.paths.exeFolder); }

void MainWindow::OpenWebLink(const std::string& link) {
  if (deps_.open_url) {
    engine::OpenWebLink(link, deps_.open_url);
  } else {
    engine::OpenWebLink(link);
  }
}

}  // namespace sorvel::window
