#include "sorvel/window/main_window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cairo.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "quillet/base/clock.hpp"
#include "sorvel/base/testing/manual_ui_loop.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/window/progress.hpp"
#include "sorvel/window/video_bg.hpp"
#include "sorvel/testing/content_server.hpp"
#include "sorvel/window/window_test_fixture.hpp"

namespace sorvel::window {
namespace {

using namespace std::chrono_literals;
using base::testing::read_text;
using base::testing::TempDir;
using engine::WindowMessage;
using testing::RecordingTasks;
using testing::ThreadTasks;
using testing::WindowTest;

TEST_F(WindowTest, WindowReadyRunsItsStepsInOrder) {
  for (const char* leftover : {"Sorvel.old", "_self_update_new", "_update_restart.sh", "_self_update_started"}) {
    exe.write(leftover, "x");
  }
  window = std::make_unique<MainWindow>(
      source, WindowDeps{state, port, recording, log, &host, exe / "Sorvel", [](int) {}, {}});
  ASSERT_TRUE(window->Build());
  window->OnWindowReady();
  // Config.ini loads on a worker: meanwhile the window shows its start-up
  // state, and only its own buttons act.
  EXPECT_FALSE(state.settings.settingsLoaded);
  EXPECT_TRUE(window->loading_config());
  EXPECT_FALSE(visible("gamectrl"));
  ASSERT_EQ(recording.bodies.size(), 1u);
  EXPECT_EQ(recording.bodies[0].first, Task::kLoadConfig);
  state.settings.homeUrl = "http://home.test/";
  click("btn_home");
  EXPECT_TRUE(opened.empty());
  state.settings.homeUrl.clear();
  recording.bodies[0].second({});
  EXPECT_TRUE(window->loading_config());  // until the window's loop carries on
  loop.drain();
  EXPECT_FALSE(window->loading_config());
  // The fetch failed, said so in the log, and fell back to the built-in text.
  EXPECT_TRUE(state.settings.usingEmbeddedConfig);
  EXPECT_NE(read_text(exe / "download.log").find("[ERROR] [RemoteConfig] Config.ini failed url=[1]"),
            std::string::npos);
  EXPECT_EQ(host.title, "Sorvel");
  // The news tab, and no manual update before the game slots are known.
  EXPECT_TRUE(visible("panel_notice"));
  EXPECT_FALSE(visible("panel_status"));
  EXPECT_FALSE(visible("btn_force_update"));
  EXPECT_EQ(find("side_version")->text(), "版本号：--");
  EXPECT_EQ(state.sevenZip.sevenZipPath, exe.folder() + "soft/7z");
  EXPECT_EQ(recording.started, (std::vector<Task>{Task::kLoadConfig, Task::kRunStartup, Task::kFetchNews}));
  for (const char* leftover : {"Sorvel.old", "_self_update_new", "_update_restart.sh", "_self_update_started"}) {
    EXPECT_FALSE(std::filesystem::exists(exe / leftover)) << leftover;
  }
  EXPECT_EQ(state.paths.exeFolder, exe.folder());
  EXPECT_EQ(state.paths.exeFileName, "Sorvel");
  EXPECT_EQ(state.paths.gameRoot, exe.folder() + "Game/");
  EXPECT_EQ(state.selectedZone, 0);  // no launcher.ini
  EXPECT_EQ(state.currentGame, 0);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" [INFO] [Startup] version=10012 config=[1] exe_dir=" + exe.folder() + "\r"))
      << lines[1];
  for (const char* hidden : {"gamectrl", "footer_text", "btn_recharge", "cur_lang_zh", "cur_lang_en", "cur_lang_ru",
                             "lang_menu", "opt_lang_zh", "opt_lang_en", "opt_lang_ru"}) {
    EXPECT_FALSE(visible(hidden)) << hidden;
  }
}

TEST_F(WindowTest, ClicksActByName) {
  Open();
  // Menus: anything but their own names closes them; the settings button
  // closes the drawer with the menu.
  click("btn_settings");
  EXPECT_TRUE(visible("settings_menu"));
  click("btn_font_menu");
  EXPECT_TRUE(visible("settings_menu"));
  EXPECT_TRUE(visible("font_drawer"));
  click("btn_settings");
  EXPECT_FALSE(visible("settings_menu"));
  EXPECT_FALSE(visible("font_drawer"));
  click("btn_settings");
  click("btn_font_menu");
  click("btn_home");
  EXPECT_FALSE(visible("settings_menu"));
  EXPECT_FALSE(visible("font_drawer"));
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9/"});

  // Unknown names and the language buttons do nothing.
  skin::Control stray("Button");
  stray.SetAttribute("name", "no_such_control");
  EXPECT_TRUE(tree().Click(&stray, 0, 0));
  EXPECT_TRUE(click("cur_lang_en"));
  EXPECT_TRUE(recording.started.empty());
  EXPECT_TRUE(boxes.shown().empty());

  // A control in a game's ctrlbox names that game.
  state.currentGame = 3;
  EXPECT_TRUE(click("gamename"));
  EXPECT_EQ(state.currentGame, 0);

  // Downloading needs an offered game.
  state.games[0].available = 0;
  click("btn_download_main");
  EXPECT_TRUE(recording.started.empty());
  EXPECT_EQ(state.busy.load(), 0);

  // Start: busy, the progress timer, and one update task.
  state.games[0].available = 1;
  state.startAfterUpdate = false;
  EXPECT_TRUE(click("btn_start"));
  EXPECT_TRUE(state.startAfterUpdate.load());
  EXPECT_EQ(state.busy.load(), 1);
  EXPECT_TRUE(port.TimerRunning(engine::kTimerDownloadProgress));
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kUpdateGame});
  EXPECT_FALSE(visible("start_box"));
  EXPECT_TRUE(visible("progress_box"));
  EXPECT_TRUE(log_lines().back().ends_with("[StartBtn] start (auto-update if needed) game=0 needsUpdate=0\r"));

  // The timer glides the box's bar toward the shared percent.
  state.progressPercent = 50;
  loop.advance(500ms);
  EXPECT_EQ(find("progresstext")->text(), "50%");
  EXPECT_DOUBLE_EQ(FindProgressBar(window->GameBox(0))->shown(), 50);

  // While busy a game's buttons do nothing, the settings button still works.
  EXPECT_FALSE(click("btn_start"));
  EXPECT_EQ(recording.started.size(), 1u);
  click("btn_settings");
  EXPECT_TRUE(visible("settings_menu"));

  // The progress timer stops itself once nothing is busy.
  state.busy = 0;
  loop.advance(40ms);
  EXPECT_FALSE(port.TimerRunning(engine::kTimerDownloadProgress));
}

TEST_F(WindowTest, BoxesTellTheUserWhatHappened) {
  Open();
  EXPECT_EQ(state.settings.displayName, u"Sorvel");
  state.settings.displayName.clear();  // the captions' own fallbacks
  state.games[0].available = 1;
  state.games[0].upgradeLink = "http://c.test/upgrade/FileList.txt";
  click("btn_force_update");
  layers.names = {"C:\\Games\\notepad.exe"};
  click("btn_window_repair");
  layers.names = {"C:\\G\\L2.EXE", "D:\\l2.exe", "C:\\x\\l2.exe.old", "C:\\y.exe"};
  click("btn_window_repair");
  const auto shown = boxes.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (base::MessageBoxSpec{"请先下载游戏。", "", base::MessageIcon::kInformation, true}));
  EXPECT_EQ(shown[1].text, "没有找到需要清理的窗口兼容性设置。");
  EXPECT_EQ(shown[1].caption, "窗口修复");
  EXPECT_EQ(shown[2].text, "已清理窗口兼容性设置。\n请重新打开游戏。");
  EXPECT_TRUE(log_lines().back().ends_with("[WindowRepair] removed=3\r"));
  EXPECT_TRUE(recording.started.empty());

  // With the game's folder there, a forced update runs.
  std::filesystem::create_directories(exe.path() / "Game" / "Lineage");
  state.games[0].folderName = "Lineage";
  click("btn_force_update");
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kUpdateGame});
  EXPECT_FALSE(state.startAfterUpdate.load());
  EXPECT_TRUE(state.forceUpdate.load());
}

TEST_F(WindowTest, RegisterAndRechargeFollowTheirFallbackChains) {
  Open();
  const struct {
    std::string reg, recharge, qq;
    int current;
    std::array<std::pair<std::string, std::string>, 3> links;  // Link1, Link2 of games 0-2
    std::string opened_register, opened_recharge;
  } cases[] = {
      {"r.test", "pay.test", "qq.test", 0, {}, "https://r.test", "https://pay.test"},
      {"", "", "qq.test", 1, {{{"a", "b"}, {"c", "d"}, {}}}, "https://c", "https://d"},
      {"", "", "qq.test", 2, {{{"", ""}, {"c", ""}, {}}}, "https://c", "https://qq.test"},
      {"", "", "", 0, {}, "", ""},
  };
  for (const auto& c : cases) {
    state.settings.registerUrl = c.reg;
    state.settings.rechargeUrl = c.recharge;
    state.settings.qqUrl = c.qq;
    for (auto& g : state.games) g.link1 = g.link2 = "";
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      state.games[i].link1 = c.links[i].first;
      state.games[i].link2 = c.links[i].second;
    }
    state.currentGame = c.current;
    opened.clear();
    click("btn_register");
    click("btn_recharge");
    std::vector<std::string> want;
    for (const auto& link : {c.opened_register, c.opened_recharge}) {
      if (!link.empty()) want.push_back(link);
    }
    EXPECT_EQ(opened, want) << c.reg << "|" << c.current;
  }
}

TEST_F(WindowTest, RemoteAssistanceAndTheFontSwitch) {
  Open();
  // The program's tools archive is empty here: only what lies in soft/ starts.
  click("btn_sorvel_desk");
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0], (base::MessageBoxSpec{"未找到 SorvelDesk.exe。", "Sorvel", base::MessageIcon::kInformation, true}));
  exe.write("soft/SorvelDesk", "#!/bin/sh\n");
  click("btn_sorvel_desk");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].first, std::vector<std::string>{exe.folder() + "soft/SorvelDesk"});
  EXPECT_EQ(spawned[0].second, exe.folder() + "soft/");

  // The font goes beside the selected zone's program, whose folder is made.
  state.selectedZone = 1;
  state.games[1].folderName = "Sorvel_h5";
  state.games[1].exePath = "system_H5\\Lineage2.exe";
  click("btn_settings");
  click("btn_font_menu");
  click("btn_font_wenkai");
  EXPECT_FALSE(visible("settings_menu"));
  EXPECT_FALSE(visible("font_drawer"));
  EXPECT_TRUE(visible("font_switch_tip"));
  EXPECT_EQ(find("font_switch_tip")->text(), "切换中");
  EXPECT_TRUE(std::filesystem::is_directory(exe.path() / "Game" / "Sorvel_h5" / "system_H5"));
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kFontSwitch});
}

TEST_F(WindowTest, TheSoundButtonTogglesTheVideoAndItsPicture) {
  Open();
  auto* video = dynamic_cast<VideoBg*>(find("single_bg"));
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->cache_path(), exe.folder() + "soft/bg.wmv");  // zone 0's video
  click("btn_video_sound");
  EXPECT_FALSE(video->muted());
  EXPECT_EQ(find("btn_video_sound")->attribute_or("bkimage"), "file='sound_on.png' dest='4,4,24,24'");
  click("btn_video_sound");
  EXPECT_TRUE(video->muted());
  EXPECT_EQ(find("btn_video_sound")->attribute_or("bkimage"), "file='sound_off.png' dest='4,4,24,24'");
}

TEST_F(WindowTest, AFirstRunWithoutAnInstallFolderEnds) {
  std::filesystem::remove(exe.path() / "tmp");
  Open();
  EXPECT_EQ(exit_code, 0);  // no picker here: cancelled
}

TEST_F(WindowTest, TheToolkitButtonStartsItsDownloadOnAWorker) {
  Open();
  click("btn_gjx");
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kDownloadToolkit});
}

TEST_F(WindowTest, TheToolkitDownloadLeavesTheGameDownloadsClientAlone) {
  auto server = sorvel::testing::ContentServer::start();
  ASSERT_TRUE(server) << server.error().chain_text();
  (*server)->write("/tools/vazaVOzozer.exe", "tool");
  WorkerTaskStarter tasks;
  Open(&tasks);
  state.settings.toolUrl = (*server)->url("/tools/vazaVOzozer.exe");
  state.client.downloaded = 1234;  // a game download under way
  state.client.total = 5678;
  click("btn_gjx");
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(exe / "soft/vazaVOzozer.exe")) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(tasks.StopAll(20s));
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(state.client.downloaded.load(), 1234u);
  EXPECT_EQ(state.client.total.load(), 5678u);
}

TEST_F(WindowTest, CloseButtonEndsTheProcessAfterThe7ZipChild) {
  Open();
  exe.write("soft/7z", "#!/bin/sh\nexec sleep 30\n");
  ASSERT_TRUE(state.sevenZip.Extract("game.zip", exe / "Game"));
  click("closebtn");
  EXPECT_EQ(state.sevenZip.running.load(), 0);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (state.sevenZip.result.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(state.sevenZip.result.load(), 2);  // ended by the kill
  EXPECT_EQ(exit_code, 0);
}

// A remote version the start-up worker didn't find is asked for on a
// worker: the window's thread never waits for the server.
TEST_F(WindowTest, AMissingRemoteVersionIsFetchedOffTheWindowsThread) {
  auto server = sorvel::testing::ContentServer::start();
  ASSERT_TRUE(server) << server.error().chain_text();
  ASSERT_TRUE((*server)->set_rule("/FileList.txt", {{"body", ";VERSION=2.0.0|a+1"}}));
  Open();
  auto& g = state.games[0];
  g.available = 1;
  g.folderName = "Lineage";
  g.upgradeLink = (*server)->url("/FileList.txt");
  exe.write("Game/Lineage/version.txt", "1.0.2\n");
  port.Post(WindowMessage::kGameStateChanged, 0);
  port.Post(WindowMessage::kGameStateChanged, 0);  // one fetch at a time
  loop.drain();
  EXPECT_EQ(recording.started, std::vector<Task>{Task::kFetchVersion});
  EXPECT_EQ(find("info_local")->text(), "[本地版本]: 1.0.2");
  EXPECT_EQ(find("info_latest")->text().find("2.0.0"), std::string::npos);
  EXPECT_TRUE((*server)->requests().value().empty());

  auto fetch = std::move(recording.bodies.back().second);
  fetch({});  // the worker
  EXPECT_TRUE(state.views[0].remoteVersion.empty());  // written on the window's thread only
  loop.drain();
  EXPECT_EQ(state.views[0].remoteVersion, u"2.0.0");
  EXPECT_EQ(find("info_latest")->text(), "[最新版本]: 2.0.0");
  port.Post(WindowMessage::kGameStateChanged, 0);
  loop.drain();
  EXPECT_EQ(recording.started.size(), 1u);  // known now: not asked again
}

TEST_F(WindowTest, WindowMessagesReachTheirHandlers) {
  Open();
  state.startupReady = true;
  port.Post(WindowMessage::kStartupDone);
  loop.drain();
  EXPECT_TRUE(visible("gamectrl"));

  // Game states out of range only select the news tab.
  tree().Show(find("panel_status"));
  port.Post(WindowMessage::kGameStateChanged, 6);
  port.Post(WindowMessage::kGameStateChanged, -1);
  loop.drain();
  EXPECT_FALSE(visible("panel_status"));
  // A game's state: its versions again, the local one from its folder.
  auto& g = state.games[0];
  g.available = 1;
  g.folderName = "Lineage";
  g.upgradeLink = "http://127.0.0.1:9/FileList.txt";
  state.views[0].remoteVersion = u"1.0.3";
  exe.write("Game/Lineage/version.txt", "1.0.2\n");
  port.Post(WindowMessage::kGameStateChanged, 0);
  loop.drain();
  EXPECT_EQ(find("info_local")->text(), "[本地版本]: 1.0.2");
  EXPECT_EQ(find("info_latest")->text(), "[最新版本]: 1.0.3");
  // The zone's status follows what the task left: a failed repair keeps
  // the update offered, and the window says so.
  for (const bool needs : {true, false}) {
    state.views[0].needsUpdate = needs;
    port.Post(WindowMessage::kGameStateChanged, 0);
    loop.drain();
    EXPECT_TRUE(find("single_status")->text().starts_with(needs ? "[需要更新]" : "[就绪]"));
  }

  click("btn_start");
  port.Post(WindowMessage::kGameTaskDone, 0);
  loop.drain();
  EXPECT_FALSE(port.TimerRunning(engine::kTimerDownloadProgress));
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(visible("start_box"));
  EXPECT_FALSE(visible("progress_box"));

  const int repaints = find("single_bg")->repaints();
  port.Post(WindowMessage::kVideoFrame);
  loop.drain();
  EXPECT_EQ(find("single_bg")->repaints(), repaints + 1);

  port.Post(WindowMessage::kVersionInfo, 2);
  loop.drain();
  EXPECT_EQ(state.versionState.load(), 2);

  tree().Show(find("font_switch_tip"));
  state.settings.displayName = u"天堂";
  port.Post(WindowMessage::kFontSwitched, 1);
  port.Post(WindowMessage::kFontSwitched, 0);
  loop.drain();
  EXPECT_FALSE(visible("font_switch_tip"));
  const auto shown = boxes.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], (base::MessageBoxSpec{"替换成功", "天堂", base::MessageIcon::kInformation, true}));
  EXPECT_EQ(shown[1], (base::MessageBoxSpec{"替换失败，请先关闭游戏后再试。", "天堂", base::MessageIcon::kWarning, true}));
}

TEST_F(WindowTest, CloseWaitsForItsWorkersAndThenNothingReachesTheWindow) {
  WorkerTaskStarter tasks;
  Open(&tasks);
  std::mutex m;
  quillet::base::ClockCondition cv(clock);
  std::atomic<bool> waiting{false}, finished{false};
  tasks.Start(Task::kUpdateGame, [&](std::stop_token st) {
    // Registered before the lock is taken, so that it goes after the lock is
    // let go: its end waits for a run of it, which needs the lock.
    std::stop_callback wake(st, [&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    waiting = true;
    cv.wait_until(lock, clock.now() + std::chrono::hours(1), [&] { return st.stop_requested(); });
    finished = true;
    port.Post(WindowMessage::kVersionInfo, 7);  // too late: the window is going
  });
  while (!waiting) std::this_thread::yield();
  window->OnCloseRequest();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(port.alive());
  loop.drain();
  EXPECT_EQ(state.versionState.load(), -1);
  EXPECT_EQ(exit_code, -1);
}

TEST_F(WindowTest, GameBoxesAndTheirControls) {
  Open();
  EXPECT_EQ(window->GameBox(1), window->GameBox(0));
  EXPECT_EQ(window->GameBox(0), find("game1_box"));
  EXPECT_EQ(window->GameBox(2), find("game3_box"));
  EXPECT_EQ(window->GameBox(6), nullptr);
  EXPECT_EQ(window->GameBox(-1), nullptr);
  EXPECT_EQ(window->FindGameControl(0, "btn_start"), find("btn_start"));
  EXPECT_EQ(window->FindGameControl(0, "missing"), nullptr);
  EXPECT_EQ(window->FindGameControl(3, "btn_start"), nullptr);  // a placeholder box
}

TEST_F(WindowTest, TextsFromTheLanguageTableOrBuiltIn) {
  source.language = std::optional<std::string>("STRID_BUTTON_LINK1=\nSTRID_BUTTON_LINK2=捐助\n");
  Open();
  EXPECT_EQ(find("btn_link1")->text(), "注册账户");
  EXPECT_EQ(find("btn_link2")->text(), "捐助");
  EXPECT_EQ(find("btn_qq")->text(), "交流群");
  EXPECT_EQ(find("btn_qq")->font(), "system_bold_12");

  source.language = std::optional<std::string>();  // no file at all
  // The first box shows the selected zone's game.
  state.games[1].available = 2;
  window->LoadLanguage();
  EXPECT_EQ(find("btn_link2")->text(), "捐助");  // the table stays as it was
  EXPECT_EQ(find("btn_start")->text(), "启动");
  state.selectedZone = 1;
  window->LoadLanguage();
  EXPECT_EQ(find("btn_start")->text(), "敬请期待");

  skin::Control button("Button");
  window->StyleStartButton(&button, "启动");
  window->StyleStartButton(nullptr, "skipped");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"text", "启动"},          {"normalimage", ""},        {"hotimage", ""},
      {"pushedimage", ""},       {"normalcolor", "cta_yellow"}, {"hotcolor", "cta_green_hot"},
      {"pushedcolor", "cta_green_push"}, {"normaltextcolor", "cta_brown"}, {"hottextcolor", "cta_brown"},
      {"pushedtextcolor", "cta_brown"}, {"font", "system_bold_16"}, {"borderround", "4,4"},
      {"width", "107"},          {"height", "42"}};
  EXPECT_EQ(button.attributes(), expected);
}

TEST_F(WindowTest, DraggingFollowsThePointer) {
  Open();
  window->OnMouseDown(10, 5);
  window->OnMouseMove(130, 125);  // 20 right, 20 down of the press point
  EXPECT_EQ(host.position, (std::pair{120, 120}));
  window->OnMouseMove(131, 126);
  EXPECT_EQ(host.position, (std::pair{121, 121}));
  window->OnMouseUp();
  window->OnMouseMove(300, 300);
  EXPECT_EQ(host.position, (std::pair{121, 121}));
  EXPECT_EQ(DragTracker::PointFromLParam(0xFFFBFFF6u), (std::pair{-10, -5}));
  EXPECT_EQ(DragTracker::PointFromLParam(0x00050010u), (std::pair{16, 5}));
}


TEST_F(WindowTest, TheStartButtonRepairsTheGameWhileTheBarGlides) {
  auto server = sorvel::testing::ContentServer::start({.demo = true}).value();
  state.endpoints.contentBase = server->base();
  // The demo game, installed at 1.0.2 with two files broken, one of them
  // served slowly so that the bar moves while it arrives.
  const std::string game = exe.folder() + "Game/Sorvel/";
  std::filesystem::create_directories(game);
  std::filesystem::copy(server->root() / "game0/upgrade", game, std::filesystem::copy_options::recursive);
  exe.write("Game/Sorvel/version.txt", "1.0.2");
  exe.write("Game/Sorvel/System-Sorvel/l2.ini", "broken");
  exe.write("Game/Sorvel/Data/maps/world.dat", "broken");
  ASSERT_TRUE(server->set_rule("/game0/upgrade/Data/maps/world.dat", {{"rate", 4096}}).has_value());
  ThreadTasks tasks;
  Open(&tasks);
  // The first zone's game as the demo's Config.ini gives it.
  auto& g = state.games[0];
  g.available = 1;
  g.folderName = "Sorvel";
  g.exePath = "System-Sorvel\\Lineage2.exe";
  g.upgradeLink = server->url("/game0/upgrade/FileList.txt");
  g.upgradePath = server->url("/game0/upgrade/");

  ASSERT_TRUE(click("btn_start"));
  ASSERT_EQ(tasks.started.load(), 3);  // the start-up, the news and the update
  DownloadProgress* bar = FindProgressBar(window->GameBox(0));
  ASSERT_NE(bar, nullptr);
  std::vector<int> shown;
  // The bar painted once it is part-way: the filled share shows the fore
  // image, the rest the background.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> filled_and_empty;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (tasks.ended.load() < 3 && std::chrono::steady_clock::now() < give_up) {
    loop.advance(33ms);  // the progress timer's tick, and the tasks' waits
    shown.push_back(bar->shown_percent());
    if (!filled_and_empty && shown.back() >= 30 && shown.back() <= 70) {
      // The bar as the window paints it (text aside, which needs the system's fonts).
      const skin::Rect& root = tree().root().rect();
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, root.width(), root.height());
      cairo_t* cr = cairo_create(surface);
      bar->paint_custom(cr, window->images());
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      const auto pixel = [&](int x, int y) {
        return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                      y * cairo_image_surface_get_stride(surface))[x];
      };
      const skin::Rect& r = bar->rect();
      const int y = (r.top + r.bottom) / 2;
      filled_and_empty = {pixel(r.left + r.width() / 10, y), pixel(r.right - 3, y)};
      cairo_surface_destroy(surface);
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(filled_and_empty.has_value());
  EXPECT_NE(filled_and_empty->first, filled_and_empty->second);
  ASSERT_EQ(tasks.ended.load(), 3);
  loop.drain();
  EXPECT_EQ(read_text(game + "version.txt"), "1.0.3");
  EXPECT_NE(read_text(game + "System-Sorvel/l2.ini").find("Version=1.0.3"), std::string::npos);
  // The bar glided: up in small steps, never back, while the check ran.
  const auto moving = std::ranges::adjacent_find(shown, [](int a, int b) { return b > a; });
  EXPECT_NE(moving, shown.end());
  int steps = 0;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    if (shown[i] > shown[i - 1]) ++steps;
  }
  EXPECT_GT(steps, 3);
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_FALSE(port.TimerRunning(engine::kTimerDownloadProgress));
  // No program is installed in this folder: the start says so.
  ASSERT_FALSE(boxes.shown().empty());
  EXPECT_EQ(boxes.shown().back().text, "游戏主程序未找到，请重新下载。");
}

}  // namespace
}  // namespace sorvel::window
