/*
 * Runs the version helpers, the update task and the game start against a demo content server and a
 * temporary game folder, and judges them by what they leave behind: files on disk, log lines,
 * boxes, posted messages and the line a started program writes. The fixture installs the demo game
 * at 1.0.2 with a broken l2.ini; a test then changes server rules, state or files and runs
 * UpdateGame, DunSync, NeedUpdate or StartGame inside RunTask. State, boxes and server rules carry
 * over between the runs within one test, so the order of its steps matters.
 */
#include "sorvel/engine/update/game_update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sorvel/engine/testing/game_task_harness.hpp"
#include "sorvel/engine/update/versions.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::read_text;

TEST(Versions, TagTrimAndTexts) {
  struct Case {
    std::string_view list;
    std::string_view version;
  };
  // The tag has to open the text in exact case, so a lower-case tag or a blank before it gives "".
  // The value is cut at the first '|' before it is trimmed: " \t1.0.3 \r\n|x|y" becomes " \t1.0.3
  // \r\n", then "1.0.3".
  for (const Case c : {Case{";VERSION=1.0.3|a+1", "1.0.3"}, Case{";VERSION= \t1.0.3 \r\n|x|y", "1.0.3"},
                       Case{";VERSION=|a+1", ""}, Case{";VERSION=", ""}, Case{";version=1.0.3|a", ""},
                       Case{" ;VERSION=1", ""}, Case{";VERSION=2.0", "2.0"}}) {
    EXPECT_EQ(ParseVersionTag(c.list), c.version) << c.list;
  }
  EXPECT_EQ(TrimSpaces(" \t\r\n"), "");
  std::string s = "\n 1.00 \r\n";
  Trim(s);
  EXPECT_EQ(s, "1.00");

  std::u16string current = u"x", latest = u"y";
  FormatVersionTexts(u"", u"", current, latest);
  EXPECT_EQ(current, u"");
  EXPECT_EQ(latest, u"");
  FormatVersionTexts(u"", u"1.0.3", current, latest);
  EXPECT_EQ(current, u"当前版本:--");
  EXPECT_EQ(latest, u"最新版本:1.0.3");

  base::testing::TempDir dir;
  EXPECT_EQ(ReadLocalVersion(dir.folder()), u"");
  // The written text is longer than the limit: " 1.0.2\r\n" takes 8 bytes, so 119 of the x's are
  // read. The line break is now inside the text and survives; only the leading blank is trimmed,
  // which leaves 126 characters.
  dir.write("version.txt", " 1.0.2\r\n" + std::string(200, 'x'));
  EXPECT_EQ(ReadLocalVersion(dir.folder()).substr(0, 5), u"1.0.2");
  EXPECT_EQ(ReadLocalVersion(dir.folder()).size(), 126u);  // only 127 bytes are read
  // Never read through a link out of the game folder.
  base::testing::TempDir outside;
  outside.write("version.txt", "9.9.9");
  fs::remove(dir.path() / "version.txt");
  fs::create_symlink(outside / "version.txt", dir.path() / "version.txt");
  EXPECT_EQ(ReadLocalVersion(dir.folder()), u"");
}

struct GameUpdateTest : ::testing::Test, engine::testing::GameTaskHarness {
  std::unique_ptr<sorvel::testing::ContentServer> server =
      sorvel::testing::ContentServer::start({.demo = true}).value();
  // Built from the harness's exe, which belongs to a base class and so is ready before this
  // initialiser runs.
  std::string game = exe.folder() + "Game/Sorvel/";

  void SetUp() override {
    auto& g = state.games[0];
    g.available = 1;
    g.folderName = "Sorvel";
    g.exePath = "System-Sorvel\\Lineage2.exe";
    g.upgradeLink = server->url("/game0/upgrade/FileList.txt");
    g.upgradePath = server->url("/game0/upgrade");  // without its '/'
    // The installed demo game at 1.0.2 with one file broken, and a program
    // that notes how it was started.
    fs::create_directories(game);
    // The copy brings the server's good files, the list included; the lines below then take the
    // list away and overwrite two files to make the older, damaged install. The temporary streams
    // close at the end of their statements, so the contents are written out before a task reads
    // them.
    fs::copy(server->root() / "game0/upgrade", game, fs::copy_options::recursive);
    fs::remove(game + "FileList.txt");
    std::ofstream(game + "version.txt") << "1.0.2";
    std::ofstream(game + "System-Sorvel/l2.ini") << "broken";
    // The log's name is relative, so it lands in System-Sorvel only if the program was started in
    // that folder. It is opened for appending, so a second start would show as a second line.
    std::ofstream(game + "System-Sorvel/Lineage2.exe")
        << "#!/bin/sh\necho \"started $* cwd=$(pwd)\" >> demo_game.log\n";
    fs::permissions(game + "System-Sorvel/Lineage2.exe", fs::perms::owner_all);
  }
  // The program's line, once it is whole: the shell makes the file before it
  // writes to it.
  [[nodiscard]] std::string Started() {
    const std::string path = game + "System-Sorvel/demo_game.log";
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    std::string text;
    // Polls until the line's closing newline is there. After 20 s it returns whatever was read, so
    // a program that never started fails the caller's comparison instead of hanging the test.
    while (!(text = read_text(path)).ends_with('\n') && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return text;
  }
};

TEST_F(GameUpdateTest, TheStartRepairsTheGameRecordsItsVersionAndStartsItsZone) {
  // With no remembered remote version, the 1.0.3 in the log line below has to come from the
  // server.
  state.views[0].remoteVersion.clear();
  RunTask([&](GameTaskContext& ctx) { EXPECT_TRUE(NeedUpdate(ctx, 0)); });
  EXPECT_TRUE(Logged("game=0 version mismatch local=1.0.2 remote=1.0.3"));
  // An old main program is running; the server has a newer one.
  const std::string program = game + "System-Sorvel/Lineage2.exe";
  // copy_file without an overwrite option fails on an existing target, so the script has to go
  // first. A copy of sleep under the game's name stands for a game left open.
  fs::remove(program);
  fs::copy_file("/usr/bin/sleep", program);
  const pid_t old_copy = platform::spawn_detached({program, "600"}).value();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The update must meet the old copy as a running program, so this waits until it can be found by
  // name and path, for 10 s at most.
  while (platform::find_processes("Lineage2.exe", program).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  state.games[0].dunDownloadLink = server->url("/game0/cdn/Lineage2.exe");
  state.games[0].dunFileName = "System-Sorvel\\Lineage2.exe";
  state.startAfterUpdate.store(true);
  // Set as it would be while a task runs, so that the 0 checked after the task shows that the task
  // itself cleared it.
  state.busy.store(1);
  RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
  EXPECT_TRUE(Logged(fmt::format("force-kill running: {} pid={}", program, old_copy))) << Log();
  EXPECT_TRUE(Logged("updated: " + program));
  EXPECT_EQ(read_text(program), read_text(server->root() / "game0/cdn/Lineage2.exe"));
  EXPECT_EQ(read_text(game + "version.txt"), "1.0.3");
  EXPECT_NE(read_text(game + "System-Sorvel/l2.ini").find("Version=1.0.3"), std::string::npos);
  EXPECT_TRUE(Logged("file check base=[")) << Log();
  EXPECT_TRUE(display.Has("text 检查更新"));
  EXPECT_TRUE(display.Has("text 检查文件"));
  EXPECT_EQ(state.views[0].latestVersionText, u"最新版本:1.0.3");
  // The panel's text was made before version.txt was rewritten, so it still reads 1.0.2 although
  // the file already says 1.0.3.
  EXPECT_EQ(state.views[0].currentVersionText, u"当前版本:1.0.2");
  // The first state message comes from the update before its final step; the task-done message and
  // the second state message are the pair that DunSync posts when it is run alone.
  EXPECT_EQ(posted, (std::vector<std::string>{Message(WindowMessage::kGameStateChanged, 0),
                                              Message(WindowMessage::kGameTaskDone, 0),
                                              Message(WindowMessage::kGameStateChanged, 0)}));
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_FALSE(state.views[0].needsUpdate);
  EXPECT_EQ(Started(), "started /zone:1 cwd=" + game + "System-Sorvel\n");
  // Done after Started() has read the line: a copy still running from this path must not outlive
  // the test.
  for (const pid_t pid : platform::find_processes("Lineage2.exe", program)) (void)platform::kill_now(pid);
}

TEST_F(GameUpdateTest, AMissingListOrASkippedFileLeavesTheVersionAndTheUpdateOffered) {
  state.startAfterUpdate.store(false);
  state.games[0].upgradeLink = server->url("/game0/upgrade/Missing.txt");
  RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
  EXPECT_TRUE(Logged("FileList download failed url=")) << Log();
  EXPECT_TRUE(state.views[0].needsUpdate);  // recomputed
  EXPECT_EQ(read_text(game + "version.txt"), "1.0.2");
  EXPECT_TRUE(Logged("update-only done, waiting for Start click"));

  // A list that can't be fetched is logged but brings up no box.
  EXPECT_TRUE(boxes.shown().empty());

  // A file the server can't give: skipped, so version.txt stays and the
  // update stays offered, but the game starts all the same when asked, and
  // the box names the cause and the file. The installed version is already
  // the latest: only the broken file keeps the update offered.
  std::ofstream(game + "version.txt") << "1.0.3";
  state.games[0].upgradeLink = server->url("/game0/upgrade/FileList.txt");
  // The rule stays in force for the later runs, until it is taken away with nullptr below.
  ASSERT_TRUE(server->set_rule("/game0/upgrade/System-Sorvel/l2.ini", {{"status", 404}}).has_value());
  for (const bool start : {false, true}) {
    state.startAfterUpdate.store(start);
    // Reset before each run, so that the true checked below was set by this run and not left by
    // the one before.
    state.views[0].needsUpdate = false;
    const auto before = boxes.shown().size();
    RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
    EXPECT_TRUE(Logged("finished with skipped=1")) << Log();
    EXPECT_EQ(read_text(game + "version.txt"), "1.0.3");
    EXPECT_TRUE(state.views[0].needsUpdate) << start;
    EXPECT_EQ(state.busy.load(), 0);
    ASSERT_EQ(boxes.shown().size(), before + 1) << start;
    const std::string text = boxes.shown().back().text;
    EXPECT_TRUE(text.starts_with("有 1 个游戏文件未能修复：\n服务器上没有该文件：System-Sorvel\\l2.ini\n")) << text;
    EXPECT_EQ(text.find("重试"), text.find("重试无法解决")) << text;  // no retry offered
    // The sentence that the game still starts must be there in the start run and absent in the
    // other; the comparison with start checks both ways.
    EXPECT_EQ(text.find("游戏仍会启动") != std::string::npos, start) << text;
    EXPECT_EQ(boxes.shown().back().icon, base::MessageIcon::kWarning);
  }
  EXPECT_TRUE(Logged("file check left 1 unfixed, starting anyway"))
      << Log();
  // Exactly one line after two runs: the program appends to its log, so a start in the run with
  // start=false would have left another.
  EXPECT_EQ(Started(), "started /zone:1 cwd=" + game + "System-Sorvel\n");

  // After a restart (a new display record) the update is still offered,
  // though the versions agree; a check that fixes everything ends that.
  state.views[0] = GameView{};
  // The fresh view holds no flag and version.txt already equals the server's 1.0.3, so the answer
  // can come only from the marker file in the game folder.
  RunTask([&](GameTaskContext& ctx) { EXPECT_TRUE(NeedUpdate(ctx, 0)); });
  EXPECT_TRUE(Logged("game=0 files left unfixed by the last check")) << Log();
  ASSERT_TRUE(server->set_rule("/game0/upgrade/System-Sorvel/l2.ini", nullptr).has_value());
  state.startAfterUpdate.store(false);
  RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
  EXPECT_FALSE(state.views[0].needsUpdate);
  EXPECT_FALSE(fs::exists(game + std::string(kRepairPendingName)));
  state.views[0] = GameView{};
  // The counterpart of the check above: again a fresh view and equal versions, but the marker is
  // gone, so no update is offered.
  RunTask([&](GameTaskContext& ctx) { EXPECT_FALSE(NeedUpdate(ctx, 0)); });
}

// The repair box says the game starts only when it did: with the game's
// main program missing and the server lacking it too, no game started.
// That program's HEAD is logged as the main-program sync's.
TEST_F(GameUpdateTest, TheRepairBoxSaysTheGameStartsOnlyWhenItDid) {
  std::ofstream(game + "version.txt") << "1.0.3";
  fs::remove(game + "System-Sorvel/Lineage2.exe");
  state.games[0].dunDownloadLink = server->url("/game0/cdn/Lineage2.exe");
  state.games[0].dunFileName = "System-Sorvel\\Lineage2.exe";
  ASSERT_TRUE(server->set_rule("/game0/cdn/Lineage2.exe", {{"status", 404}}).has_value());
  ASSERT_TRUE(server->set_rule("/game0/upgrade/System-Sorvel/l2.ini", {{"status", 404}}).has_value());
  state.startAfterUpdate.store(true);
  RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
  // The order of the boxes matters: the failed start is reported first, and the repair box is made
  // after it, when it is known whether the game started. Its text therefore lacks the closing line
  // about the game starting.
  ASSERT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(boxes.shown()[0].text, "游戏主程序未找到，请重新下载。");
  EXPECT_EQ(boxes.shown()[1].text,
            "有 1 个游戏文件未能修复：\n服务器上没有该文件：System-Sorvel\\l2.ini\n"
            "服务器上的文件有误，重试无法解决，请联系客服。");
  EXPECT_TRUE(Logged("[ERROR] [DunSync] HEAD status=404 url=")) << Log();
  EXPECT_FALSE(Logged("[SelfUpdate]")) << Log();
  // A missing program is told by the box alone; StartGame writes no log line for it.
  EXPECT_FALSE(Logged("[StartGame]")) << Log();
  EXPECT_TRUE(Logged("[ERROR] [Update] file check left 1 unfixed")) << Log();
  EXPECT_FALSE(Logged("starting anyway")) << Log();
}

// Only 404 and 410 say that the server has no such file, past any retry;
// another refusal (too many requests, a timeout) gets the retry advice.
TEST_F(GameUpdateTest, OnlyAMissingFileIsBeyondARetry) {
  // Equal versions, so the broken l2.ini from the set-up is what is left to repair.
  std::ofstream(game + "version.txt") << "1.0.3";
  state.startAfterUpdate.store(false);
  const struct {
    int status;
    std::string line;
    bool retry;
  } cases[] = {
      {404, "服务器上没有该文件：System-Sorvel\\l2.ini", false},
      {410, "服务器上没有该文件：System-Sorvel\\l2.ini", false},
      {429, "服务器拒绝了请求：System-Sorvel\\l2.ini", true},
      {408, "服务器拒绝了请求：System-Sorvel\\l2.ini", true},
      {403, "服务器拒绝了请求：System-Sorvel\\l2.ini", true},
  };
  // The cases can share one install: a refused file is never repaired, so l2.ini is still broken
  // when the next status is tried. Setting a rule for the same path again replaces the status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(server->set_rule("/game0/upgrade/System-Sorvel/l2.ini", {{"status", c.status}}).has_value());
    const auto before = boxes.shown().size();
    RunTask([](GameTaskContext& ctx) { UpdateGame(ctx); });
    ASSERT_EQ(boxes.shown().size(), before + 1);
    const std::string text = boxes.shown().back().text;
    EXPECT_EQ(text, "有 1 个游戏文件未能修复：\n" + c.line + "\n" +
                        (c.retry ? "请稍后重试（点击“启动”或“手动更新”会再次修复）。"
                                 : "服务器上的文件有误，重试无法解决，请联系客服。"));
  }
}

// Each cause is named with its first file and count; a retry is offered
// only where one may help, support where the server's files are wrong.
TEST(RepairFailedText, NamesEachCauseAndSuggestsOnlyWhatCanHelp) {
  // Files are grouped by cause: a.dat and b.dat share one line as "a.dat 等 2 个" while the head
  // counts all 3. The line break in "../x\n" is shown as '?', so a name from the list can't add
  // lines to the box. Causes have an order of their own: f.dat, missing on the server, comes
  // before e.dat though it was skipped later.
  const struct {
    std::vector<SkippedFile> skipped;
    bool start;
    std::string text;
  } cases[] = {
      {{{"a.dat", SkipReason::kCheckFailed}, {"../x\n", SkipReason::kUnsafePath}, {"b.dat", SkipReason::kCheckFailed}},
       false,
       "有 3 个游戏文件未能修复：\n下载的文件未通过校验：a.dat 等 2 个\n文件列表中的路径不安全：../x?\n"
       "服务器上的文件有误，重试无法解决，请联系客服。"},
      {{{"c.dat", SkipReason::kNetwork}},
       true,
       "有 1 个游戏文件未能修复：\n下载中断：c.dat\n"
       "可能是网络不稳定，请稍后重试（点击“启动”或“手动更新”会再次修复）。\n游戏仍会启动，但可能无法正常运行。"},
      {{{"e.dat", SkipReason::kServerError}, {"f.dat", SkipReason::kNotOnServer}},
       false,
       "有 2 个游戏文件未能修复：\n服务器上没有该文件：f.dat\n服务器出错：e.dat\n"
       "服务器上的文件有误，重试无法解决，请联系客服。\n请稍后重试（点击“启动”或“手动更新”会再次修复）。"},
      {{{"d.dat", SkipReason::kCannotStore}},
       false,
       "有 1 个游戏文件未能修复：\n本地文件无法写入：d.dat\n请检查游戏文件夹是否可写、磁盘空间是否充足。"},
      {{{"g.dat", SkipReason::kServerRefused}, {"h.dat", SkipReason::kServerRefused}},
       true,
       "有 2 个游戏文件未能修复：\n服务器拒绝了请求：g.dat 等 2 个\n"
       "请稍后重试（点击“启动”或“手动更新”会再次修复）。\n游戏仍会启动，但可能无法正常运行。"},
  };
  // Advice adds up over the causes: e.dat and f.dat together give both the support line and the
  // retry line, while d.dat, which couldn't be stored, gets only the hint about the folder and
  // disk space.
  for (const auto& c : cases) EXPECT_EQ(RepairFailedText(c.skipped, c.start), c.text) << c.text;
}

TEST_F(GameUpdateTest, EachZoneStartsItsOwnProgramAndAMissingOneIsShown) {
  // The second zone has no folder yet, so the first start below finds no program at all.
  state.currentGame = 1;
  auto& h5 = state.games[1];
  h5.folderName = "Sorvel_h5";
  h5.exePath = "system_H5\\Lineage2.exe";
  RunTask([](GameTaskContext& ctx) { EXPECT_FALSE(StartGame(ctx)); });
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "游戏主程序未找到，请重新下载。");
  EXPECT_EQ(boxes.shown()[0].caption, "Sorvel");

  // A folder of the game swapped for a link out of it runs nothing from there.
  base::testing::TempDir outside;
  // Would leave a file named ran beside itself if it were executed.
  outside.write("Lineage2.exe", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(outside / "Lineage2.exe", fs::perms::owner_all);
  fs::create_directories(exe.path() / "Game/Sorvel_h5");
  fs::create_directory_symlink(outside.path(), exe.path() / "Game/Sorvel_h5/system_H5");
  RunTask([](GameTaskContext& ctx) { EXPECT_FALSE(StartGame(ctx)); });
  ASSERT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(boxes.shown()[1].text, "游戏主程序未找到，请重新下载。");
  EXPECT_FALSE(Logged("[StartGame]")) << Log();
  // Removes the link itself, not the folder it points to, so that a real folder can take its
  // place.
  fs::remove(exe.path() / "Game/Sorvel_h5/system_H5");

  // A program that is there but can't be run is logged and shown too.
  fs::create_directories(exe.path() / "Game/Sorvel_h5/system_H5");
  std::ofstream(exe / "Game/Sorvel_h5/system_H5/Lineage2.exe") << "MZ not a program of this system";
  RunTask([](GameTaskContext& ctx) { EXPECT_FALSE(StartGame(ctx)); });
  EXPECT_TRUE(Logged("[ERROR] [StartGame] exe=" + (exe / "Game/Sorvel_h5/system_H5/Lineage2.exe") + " not started: "))
      << Log();
  ASSERT_EQ(boxes.shown().size(), 3u);
  // Nine characters of three UTF-8 bytes each make the 27; what follows them is not compared.
  EXPECT_EQ(boxes.shown()[2].text.substr(0, 27), "游戏主程序无法启动");

  state.currentGame = 3;  // any other index starts the first zone's
  RunTask([](GameTaskContext& ctx) { EXPECT_TRUE(StartGame(ctx)); });
  EXPECT_EQ(Started(), "started /zone:1 cwd=" + game + "System-Sorvel\n");
  EXPECT_TRUE(Logged("param=/zone:1"));
}

TEST_F(GameUpdateTest, TheSecondZoneGetsTheFirstZonesMainProgramUnderItsOwnName) {
  state.currentGame = 1;
  auto& h5 = state.games[1];
  h5.folderName = "Sorvel_h5";
  h5.exePath = "system_H5\\Lineage2.exe";
  state.games[0].dunDownloadLink = server->url("/game0/cdn/Lineage2.exe");
  state.games[0].dunFileName = "System-Sorvel\\Lineage2.exe";
  // Only the game's root is made here; system_H5 has to be created by the sync.
  fs::create_directories(exe.path() / "Game/Sorvel_h5");
  // The link is set on the first zone's entry alone, while the file must land at the second zone's
  // exePath.
  RunTask([](GameTaskContext& ctx) { DunSync(ctx, true, false); });
  EXPECT_EQ(read_text(exe / "Game/Sorvel_h5/system_H5/Lineage2.exe"),
            read_text(server->root() / "game0/cdn/Lineage2.exe"));
  // Without UpdateGame around it, DunSync posts just these two, both carrying the current game's
  // index.
  EXPECT_EQ(posted, (std::vector<std::string>{Message(WindowMessage::kGameTaskDone, 1),
                                              Message(WindowMessage::kGameStateChanged, 1)}));
  EXPECT_TRUE(Logged("update-only done, waiting for Start click"));
}

}  // namespace
}  // namespace sorvel::engine
