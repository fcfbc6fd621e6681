/*
 * Checks the choice between the server's Config.ini and the built-in one, and the rules by which
 * the game slots are filled. The slot tests feed text straight to ReadGameEntries through the
 * fixture, while the loading tests let a real HttpClient fetch from a local test server. Many
 * expectations are on log lines, which pile up within a test until ResetLog, so the order of calls
 * inside a test matters.
 */
#include "sorvel/engine/config/launcher_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using ::testing::ElementsAre;

// Points the content base at the test server and the launcher's folder at a test directory, where
// a test can place the no_self_update marker.
class LauncherConfigTest : public ::testing::Test, public http_test::Support {
 protected:
  LauncherConfigTest() {
    state_.endpoints.contentBase = server_->base();
    state_.paths.exeFolder = dir_.folder();
  }
  // Reads the text into state_ and returns the six availability values. The rest of the result
  // stays in state_ for the test to look at, and a second call in the same test works on what the
  // first one left.
  std::array<int, kGameSlots> Slots(const std::string& text) {
    IniDocument doc;
    (void)doc.Load(text);
    ReadGameEntries(state_, doc, log());
    std::array<int, kGameSlots> out{};
    for (int i = 0; i < kGameSlots; ++i) out[static_cast<std::size_t>(i)] = state_.games[static_cast<std::size_t>(i)].available;
    return out;
  }
  LauncherState state_;
};

TEST_F(LauncherConfigTest, SlotRules) {
  // A row that leaves out [Game0] still expects 1 in the first place, because slot 0 is offered by
  // default. A number outside 32 bits reads as 0, so Game1 with 99999999999 stays off.
  const struct {
    const char* name;
    std::string text;
    std::array<int, kGameSlots> available;
  } cases[] = {
      {"Game0 with 0", "[Game0]\nAvailable=0\n[Game1]\nAvailable=1\n", {1, 1, 0, 0, 0, 0}},
      {"Game0 empty, Game1 coming", "[Game0]\nAvailable=\n[Game1]\nAvailable=2\n", {1, 2, 0, 0, 0, 0}},
      {"Game0 with 7, Game1 with 3", "[Game0]\nAvailable=7\n[Game1]\nAvailable=3\n", {1, 0, 0, 0, 0, 0}},
      {"Game0 coming", "[Game0]\nAvailable=2\n", {2, 0, 0, 0, 0, 0}},
      {"Games 2-5 never", "[Game2]\nAvailable=1\n[Game5]\nAvailable=1\n", {1, 0, 0, 0, 0, 0}},
      {"not numbers", "[Game0]\nAvailable=abc\n[Game1]\nAvailable=99999999999\n", {1, 0, 0, 0, 0, 0}},
      {"a leading sign", "[Game1]\nAvailable=+1\n", {1, 1, 0, 0, 0, 0}},
      {"unsafe folder", "[Game0]\nFolderName=..\\x\n[Game1]\nAvailable=1\nExePath=/etc/x\n", {0, 0, 0, 0, 0, 0}},
      {"unsafe program", "[Game1]\nAvailable=1\nDunFileName=C:x\n", {1, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Slots(c.text), c.available) << c.name;
  // A separate state, so that the names and marks checked below can't come from the rows above.
  LauncherState state;
  IniDocument doc;
  (void)doc.Load("[Game0]\nName=一区\nFolderName=..\\x\n[Game1]\nAvailable=1\nExePath=/etc/x\n");
  const auto refused = ReadGameEntries(state, doc, log());
  // Game0 is reported by its Name; Game1 has none and goes by its section.
  EXPECT_EQ(refused, (std::vector<std::string>{"一区", "Game1"}));
  // Both stay named on the panel, marked unavailable.
  EXPECT_TRUE(state.views[0].refused && state.views[0].shown);
  EXPECT_EQ(state.views[0].name, u"一区");
  EXPECT_TRUE(state.views[1].refused);
  EXPECT_EQ(state.views[1].name, u"Game1");
  EXPECT_EQ(RefusedSlotsText(refused), "以下游戏区的配置含有不安全的路径，已停用：\n一区\nGame1\n请联系客服修正后重新打开启动器。");
  EXPECT_THAT(Lines(), ::testing::Contains("[ERROR] [Zone] Game0 unsafe path key=FolderName"));
  EXPECT_THAT(Lines(), ::testing::Contains("[ERROR] [Zone] Game1 unsafe path key=ExePath"));
  // This line stems from the "unsafe program" row of the table, since the document just read has
  // no DunFileName.
  EXPECT_THAT(Lines(), ::testing::Contains("[ERROR] [Zone] Game1 unsafe path key=DunFileName"));
}

TEST_F(LauncherConfigTest, TheMarkerOffersGame1) {
  // An empty file is enough: the marker counts by being there, not by its content.
  dir_.write("no_self_update", "");
  EXPECT_EQ(Slots("[Game1]\nAvailable=2\n")[1], 1);
  EXPECT_EQ(Slots("[Game1]\nAvailable=0\n")[1], 1);
  // One line for each of the two reads, as the values 2 and 0 were both changed to 1.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [Zone] Game1 forced Available=1 (no_self_update)",
                                   "[INFO] [Zone] Game1 forced Available=1 (no_self_update)"));
}

TEST_F(LauncherConfigTest, EntriesAndDisplayRecords) {
  (void)Slots("[Game0]\nAvailable=1\nFolderName=Sorvel\nExePath=System-Sorvel\\Lineage2.exe\n"
              "Type=\xe7\x89\x88\nBackImage=http://x/pics\\bg.png\n"
              "[Game1]\nAvailable=1\nName=Zone Two\nIcon=a/b/icon.png\n");
  const auto& g0 = state_.games[0];
  EXPECT_EQ(g0.folderName, "Sorvel");
  EXPECT_EQ(g0.folderNameW, u"Sorvel");
  EXPECT_EQ(g0.exePath, "System-Sorvel\\Lineage2.exe");
  EXPECT_EQ(g0.name, "Sorvel");  // slot 0's name falls back to the launcher's
  EXPECT_EQ(state_.views[0].name, u"Sorvel");
  EXPECT_EQ(state_.views[0].type, u"\u7248");
  // The value mixes '/' and '\', and the name after the last of either is kept.
  EXPECT_EQ(state_.views[0].backgroundImage, u"bg.png");
  EXPECT_EQ(state_.views[1].name, u"Zone Two");
  // Game1 has no BackImage, so Icon supplies the picture.
  EXPECT_EQ(state_.views[1].backgroundImage, u"icon.png");
  (void)Slots("[Game1]\nAvailable=1\n");
  // The second read must not keep "icon.png": with no picture named, slot 1 falls back to its
  // number plus one.
  EXPECT_EQ(state_.views[1].backgroundImage, u"2.png");
}

TEST_F(LauncherConfigTest, TheBuiltInTextOffersBothZonesOnTheContentServer) {
  const std::string text = EmbeddedConfigIni(state_.endpoints);
  // The built-in text ends right after its last value, so Game1's ExePath depends on the reader
  // accepting a last line without a line end.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text.find("{{BASE}}"), std::string::npos);
  EXPECT_EQ(Slots(text), (std::array<int, kGameSlots>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(state_.games[0].upgradeLink, server_->url("/game0/upgrade/FileList.txt"));
  EXPECT_EQ(state_.games[1].folderName, "Sorvel_h5");
  EXPECT_TRUE(IsUsableDownloadLink(state_.games[1].downloadLink));
  // An empty log shows that no slot of the built-in text was refused and that Game1 is offered
  // without the marker.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LauncherConfigTest, FallsBackToTheBuiltInText) {
  const struct {
    const char* name;
    nlohmann::json rule;
    const char* failure;
  } cases[] = {
      {"not found", {{"status", 404}}, "[ERROR] [RemoteConfig] Config.ini failed url=[1]"},
      {"nine bytes", {{"body", "[Launcher"}}, "[ERROR] [RemoteConfig] Config.ini failed url=[1]"},
      {"no [Launcher]", {{"body", "[Game0]\nAvailable=1\n"}}, "[ERROR] [RemoteConfig] Config.ini failed url=[1]"},
      {"no Open, Name or UpgradeLink", {{"body", "[Launcher]\nhome=x\n"}},
       "[ERROR] [RemoteConfig] Config.ini parse failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's lines, which end in the same two messages and could hide a missing
    // one.
    ResetLog();
    ASSERT_TRUE(server_->set_rule("/launcher/Config.ini", c.rule));
    // A new state for each row, so usingEmbeddedConfig and the name can't be left over from the
    // row before.
    LauncherState state;
    state.endpoints.contentBase = server_->base();
    HttpClient client(log());
    ASSERT_TRUE(LoadRemoteConfig(state, client, log()));
    EXPECT_TRUE(state.settings.usingEmbeddedConfig);
    EXPECT_EQ(state.settings.displayName, u"Sorvel");
    // The server's rejected body must not remain as configText.
    EXPECT_EQ(state.settings.configText, EmbeddedConfigIni(state.endpoints));
    auto lines = Lines();
    // Guards the iterator arithmetic below: end() - 3 is valid only with three lines or more.
    ASSERT_GE(lines.size(), 3u);
    // Only the last three lines are compared, which leaves room for lines logged earlier during
    // the download.
    EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                ElementsAre(c.failure, "[INFO] [RemoteConfig] Config.ini Open=1 name=Sorvel",
                            "[INFO] [RemoteConfig] Config.ini using embedded fallback"));
  }
}

TEST_F(LauncherConfigTest, TakesTheServersConfig) {
  server_->write("/launcher/Config.ini",
                 "[Launcher]\r\nName=\xe5\xa4\xa9\xe5\xa0\x82\r\nhome={{BASE}}/home\r\nUpgradeLink={{BASE}}/launcher/sorvel\r\n"
                 "[Game0]\r\nAvailable=1\r\n");
  HttpClient client(log());
  ASSERT_TRUE(LoadRemoteConfig(state_, client, log()));
  EXPECT_FALSE(state_.settings.usingEmbeddedConfig);
  EXPECT_TRUE(state_.settings.settingsLoaded);
  EXPECT_EQ(state_.settings.displayName, u"\u5929\u5802");
  // LoadRemoteConfig expands no placeholder in a fetched text, so the {{BASE}} written above has
  // to be filled in on the server's side for this to hold.
  EXPECT_EQ(state_.settings.homeUrl, server_->url("/home"));
  EXPECT_EQ(state_.settings.selfUpdateLink, server_->url("/launcher/sorvel"));
  EXPECT_EQ(Lines().back(), "[INFO] [RemoteConfig] loaded Config.ini from [1]");
}

TEST(IsUsableDownloadLink, SchemesAndZipNames) {
  EXPECT_TRUE(IsUsableDownloadLink("Game.ZIP"));
  // A URL passes by its scheme alone, without a ".zip" ending.
  EXPECT_TRUE(IsUsableDownloadLink("HTTPS://x/parser?url=y"));
  EXPECT_TRUE(IsUsableDownloadLink("http://x"));
  EXPECT_FALSE(IsUsableDownloadLink("Game.rar"));
  EXPECT_FALSE(IsUsableDownloadLink(""));
}

}  // namespace
}  // namespace sorvel::engine
