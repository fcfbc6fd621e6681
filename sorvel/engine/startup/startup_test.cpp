/*
 * Exercises RunStartup against a local content server and checks what it leaves behind: display
 * records, log lines, posted messages, message boxes and the requests the server saw. A test puts
 * a configuration text or server rule in place, calls Run, then compares. The fixture's state
 * lasts through a whole test, so those that run the start-up several times clear or mark what
 * earlier runs recorded.
 */
#include "sorvel/engine/startup/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sorvel/engine/config/launcher_config.hpp"
#include "sorvel/engine/testing/game_task_harness.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

namespace fs = std::filesystem;

// The start-up against the demo content, with the desktop in a folder of
// the test's own.
struct StartupTest : ::testing::Test, engine::testing::GameTaskHarness {
  std::unique_ptr<sorvel::testing::ContentServer> server =
      sorvel::testing::ContentServer::start({.demo = true}).value();
  base::testing::TempDir home;
  std::string exePath = exe / "sorvel";
  // Exit codes are collected here instead of ending the test process; an empty list means that no
  // self-update got as far as leaving.
  std::vector<int> exits;

  // Both variables are overwritten for the process, so the desktop entry lands in the temporary
  // home and not in the real user's. The endpoints must point at the local server before the first
  // Run.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    fs::create_directories(home / "Desktop");
    exe.write("sorvel", "the running launcher");
    state.endpoints.contentBase = server->base();
  }

  // The context is built inside RunTask because it borrows that task's stop token. With no
  // argument `embedded` stays null, which selects UseEmbeddedConfig, and the spawn hook reports
  // success without starting anything.
  bool Run(std::function<bool(LauncherState&, base::LauncherLog&)> embedded = {}) {
    bool result = false;
    RunTask([&](GameTaskContext& task) {
      StartupContext ctx{.state = state,
                         .port = port,
                         .log = log,
                         .clock = clock,
                         .exePath = exePath,
                         .spawn = [](const std::vector<std::string>&, const std::string&) { return true; },
                         .exitProcess = [this](int code) { exits.push_back(code); },
                         .useEmbeddedConfig = std::move(embedded),
                         .rename = {},
                         .stop = task.stop};
      result = RunStartup(ctx);
    });
    return result;
  }
  // The path is matched as a prefix, so "/" counts every request made with that method.
  [[nodiscard]] std::size_t Count(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    const auto all = server->requests().value();
    for (const auto& r : all) n += r.method == method && r.path.starts_with(path) ? 1 : 0;
    return n;
  }
  // Tests compare the whole `posted` list with this one entry, which proves that the message went
  // out exactly once and that no other was posted.
  [[nodiscard]] std::string Done() const { return Message(WindowMessage::kStartupDone, 0); }
};

TEST_F(StartupTest, ConfigWithoutGamesIsDownloadedAgainAndTheSlotsFilled) {
  // The text is not empty but has no "[Game", so it must not be reused.
  state.settings.configText = "[Launcher]\nName=Sorvel\n";
  EXPECT_TRUE(Run());
  EXPECT_TRUE(Logged("Config.ini download OK"));
  EXPECT_NE(state.settings.configText.find("[Game1]"), std::string::npos);
  EXPECT_EQ(Count("GET", "/launcher/Config.ini"), 1u);
  // The server holds no launcher build: no ETag, so no update.
  EXPECT_EQ(Count("HEAD", "/launcher/sorvel"), 1u);
  EXPECT_TRUE(Logged("no ETag/MD5 from CDN bucket, skip url="));
  EXPECT_TRUE(exits.empty());

  const GameView& zone1 = state.views[0];
  EXPECT_TRUE(zone1.shown);
  EXPECT_EQ(zone1.icon, u"Vector-9.png");
  EXPECT_FALSE(zone1.installed);  // a download link, no folder
  EXPECT_TRUE(zone1.needsDownload);
  EXPECT_FALSE(state.views[1].shown);  // reached through the zone switch
  // The second slot is filled like the first, its number giving 1 + 9 = 10, although it stays
  // hidden.
  EXPECT_EQ(state.views[1].icon, u"Vector-10.png");
  for (int i = 2; i < kGameSlots; ++i) EXPECT_FALSE(state.views[static_cast<std::size_t>(i)].shown);
  EXPECT_TRUE(state.startupReady.load());
  EXPECT_EQ(posted, std::vector<std::string>{Done()});
}

// A reused text with game sections skips the download, and the embedded flag skips the
// self-update, the step that would send the HEAD request.
TEST_F(StartupTest, TheEmbeddedConfigMakesNoHeadRequest) {
  state.settings.configText = EmbeddedConfigIni(state.endpoints);
  state.settings.usingEmbeddedConfig = true;
  EXPECT_TRUE(Run());
  EXPECT_TRUE(Logged("Config.ini reused from embedded fallback"));
  EXPECT_TRUE(Logged("skip (embedded config fallback)"));
  EXPECT_EQ(Count("HEAD", "/"), 0u);
  EXPECT_EQ(Count("GET", "/launcher/Config.ini"), 0u);
  EXPECT_EQ(posted, std::vector<std::string>{Done()});
}

// All three sources are closed: no game sections in the settings, a 404 for the download, and a
// built-in hook that refuses. The window still gets its message, and only the unset flag tells
// this end from a good one.
TEST_F(StartupTest, NoConfigAtAllPostsDoneWithoutBeingReady) {
  ASSERT_TRUE(server->set_rule("/launcher/Config.ini", {{"status", 404}}));
  EXPECT_FALSE(Run([](LauncherState&, base::LauncherLog&) { return false; }));
  EXPECT_TRUE(Logged("Config.ini failed url="));
  EXPECT_FALSE(state.startupReady.load());
  EXPECT_EQ(posted, std::vector<std::string>{Done()});
  EXPECT_FALSE(state.views[0].shown);
  // The failed configuration returns before the self-update, so the server is never asked about a
  // build.
  EXPECT_EQ(Count("HEAD", "/"), 0u);
}

TEST_F(StartupTest, SlotStatesAndVersionsFollowTheSectionAndTheFolder) {
  struct Case {
    std::string_view name;
    std::string game0;  // the [Game0] keys
    bool folder;
    // The first three are the expected flags of slot 0. `versions` stands for three checks at
    // once: a latest-version text, the update line in the log, and needsUpdate.
    bool comingSoon, installed, needsDownload, versions;
  };
  const std::string upgrade = "UpGradeLink=" + server->url("/game0/upgrade/FileList.txt") +
                              "\nUpgradePath=" + server->url("/game0/upgrade/") + "\n";
  // The folder alone decides between the two zip rows: without it installed is false and
  // needsDownload true, with it they swap and versions appear. The coming-soon row is installed
  // without a folder yet has no versions, because the value 2 returns before the lookup. Game.ZIP
  // also shows that the link's extension may be in capitals.
  const std::vector<Case> cases = {
      {"coming soon", "Available=2\n" + upgrade, false, true, true, false, false},
      {"zip link, no folder", "Available=1\nDownloadLink=Game.ZIP\n" + upgrade, false, false, false, true, false},
      {"zip link and folder", "Available=1\nDownloadLink=Game.ZIP\n" + upgrade, true, false, true, false, true},
      {"no link, upgrade link and folder", "Available=1\n" + upgrade, true, false, true, false, true},
      {"no link, no upgrade link", "Available=1\n", true, false, false, false, false},
      {"no link, no folder", "Available=1\n" + upgrade, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folders of the case before, Game1's included, which is why that one is made again
    // below.
    fs::remove_all(exe / "Game");
    if (c.folder) fs::create_directories(exe / "Game/Sorvel");
    ASSERT_TRUE(server->reset());
    state.settings.configText = "[Launcher]\nName=Sorvel\n\n[Game0]\nFolderName=Sorvel\n" + c.game0 +
                                "\n[Game1]\nAvailable=1\nFolderName=Sorvel_h5\n" + upgrade;
    fs::create_directories(exe / "Game/Sorvel_h5");  // Game1 installed, yet never shown
    posted.clear();
    // The log grows over all the cases, so the search further down starts from here; otherwise a
    // line from an earlier case would match.
    const std::size_t mark = Log().size();
    EXPECT_TRUE(Run());
    const GameView& v = state.views[0];
    EXPECT_TRUE(v.shown);
    EXPECT_EQ(v.comingSoon, c.comingSoon);
    EXPECT_EQ(v.installed, c.installed);
    EXPECT_EQ(v.needsDownload, c.needsDownload);
    EXPECT_EQ(!v.latestVersionText.empty(), c.versions);
    // Only an installed slot gets its update state; the demo's 1.0.3 is
    // newer than no version at all.
    EXPECT_EQ(Log().find("game=0 needsUpdate=1 (show Update)", mark) != std::string::npos, c.versions);
    EXPECT_EQ(v.needsUpdate, c.versions);
    EXPECT_FALSE(state.views[1].shown);
    // Game1 has an upgrade link and a folder but no download link, so it counts as installed while
    // only slot 0 is shown.
    EXPECT_TRUE(state.views[1].installed);
    EXPECT_EQ(posted, std::vector<std::string>{Done()});
  }
  EXPECT_TRUE(boxes.shown().empty());

  // A slot refused for an unsafe path is said, after the panel is built.
  state.settings.configText = "[Launcher]\nName=Sorvel\n\n[Game0]\nFolderName=Sorvel\n[Game1]\nAvailable=1\n"
                              "Name=二区\nFolderName=../elsewhere\n";
  posted.clear();
  EXPECT_TRUE(Run());
  EXPECT_EQ(posted, std::vector<std::string>{Done()});
  // The cases above raised no box, so the single one here belongs to the refused slot. Its folder
  // name climbs out of the game folder with "..", and the start-up still succeeds.
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, RefusedSlotsText({"二区"}));
  EXPECT_TRUE(Logged("[ERROR] [Zone] Game1 unsafe path key=FolderName"));
}

TEST_F(StartupTest, TheDesktopEntryIsMadeOnce) {
  const std::string entry = home / "Desktop/Sorvel.desktop";
  EXPECT_TRUE(Run());
  const std::string made = base::testing::read_text(entry);
  EXPECT_NE(made.find("Path=" + exe.folder()), std::string::npos) << made;
  EXPECT_NE(made.find(exePath), std::string::npos);
  // Replacing the content between the runs makes a second write visible: if the entry were made
  // again, this text would be gone.
  home.write("Desktop/Sorvel.desktop", "the user's own");
  EXPECT_TRUE(Run());
  EXPECT_EQ(base::testing::read_text(entry), "the user's own");
}

}  // namespace
}  // namespace sorvel::engine
