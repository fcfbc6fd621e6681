// The smaller helpers: the compatibility repair, the game's program path and
// the font switch against the content server.
#include <gtest/gtest.h>

#include <map>

#include "sorvel/engine/http/http_test_support.hpp"
#include "sorvel/engine/shell/compat_layers.hpp"
#include "sorvel/engine/shell/font_switch.hpp"
#include "sorvel/engine/shell/game_paths.hpp"

namespace sorvel::engine {
namespace {

// Keeps its names in memory and never shortens the list. A delete is recorded even when it is the
// refused one; only the answer differs, so a test can tell attempts from successes.
class FakeStore final : public CompatLayerStore {
 public:
  std::vector<std::string> ValueNames() override { return names; }
  bool DeleteValue(const std::string& name) override {
    deleted.push_back(name);
    return name != refused;
  }
  std::vector<std::string> names;
  std::string refused;
  std::vector<std::string> deleted;
};

TEST(WindowCompatRepair, RemovesTheGamesEntriesIgnoringCase) {
  FakeStore store;
  // Three of the four names contain "l2.exe" once lowered, the backup among them because the match
  // is a plain substring. One of the three is refused, which leaves a count of 2.
  store.names = {"C:\\Games\\System\\L2.EXE", "C:\\Tools\\notepad.exe", "D:\\l2.exe", "E:\\Old\\l2.exe.bak"};
  store.refused = "D:\\l2.exe";
  EXPECT_EQ(RepairWindowCompat(store), 2);
  // The refusal in the middle doesn't stop the loop, and the names arrive in their stored
  // spelling, not in the lowered form used for matching.
  EXPECT_EQ(store.deleted,
            (std::vector<std::string>{"C:\\Games\\System\\L2.EXE", "D:\\l2.exe", "E:\\Old\\l2.exe.bak"}));
  EmptyCompatLayerStore linux_store;
  EXPECT_EQ(RepairWindowCompat(linux_store), 0);
}

TEST(GameExePath, JoinsTheFolderAndMakesSeparatorsLocal) {
  // The rows cover an entry with and without a folder, a backslash made local, and an entry with
  // nothing set, which yields the root unchanged.
  const struct {
    std::string folder, exe, path;
  } cases[] = {
      {"Sorvel", "System-Sorvel\\Lineage2.exe", "/g/Game/Sorvel/System-Sorvel/Lineage2.exe"},
      {"", "system/l2.exe", "/g/Game/system/l2.exe"},
      {"Sorvel", "Lineage2.exe", "/g/Game/Sorvel/Lineage2.exe"},
      {"", "", "/g/Game/"},
  };
  for (const auto& c : cases) {
    GameEntry entry;
    entry.folderName = c.folder;
    entry.exePath = c.exe;
    EXPECT_EQ(GameExePath("/g/Game/", entry), c.path) << c.folder << " " << c.exe;
  }
}

class FontSwitchTest : public ::testing::Test, public http_test::Support {};

TEST_F(FontSwitchTest, ReplacesTheFontOnlyWithACompleteDownload) {
  server_->write("/fonts/wenkai/l2font.ttf", "new font");
  // Must end with '/', since FontSwitch appends the file names to it directly.
  const std::string folder = dir_.folder() + "system/";
  dir_.write("system/l2font.ttf", "old font");
  EXPECT_TRUE(FontSwitch(server_->url("/fonts/"), "wenkai", folder, log()));
  EXPECT_EQ(http_test::ReadFile(folder + "l2font.ttf"), "new font");
  EXPECT_FALSE(std::filesystem::exists(folder + "l2font.ttf.down"));

  // A remnant of an earlier try, which must be neither taken for the download nor left behind when
  // the download fails.
  dir_.write("system/l2font.ttf.down", "left over");
  EXPECT_FALSE(FontSwitch(server_->url("/fonts/"), "xihei", folder, log()));  // 404
  EXPECT_EQ(http_test::ReadFile(folder + "l2font.ttf"), "new font");
  EXPECT_FALSE(std::filesystem::exists(folder + "l2font.ttf.down"));

  // No game folder: nothing can be saved.
  EXPECT_FALSE(FontSwitch(server_->url("/fonts/"), "wenkai", dir_.folder() + "missing/", log()));
  std::vector<std::string> switches;
  for (const auto& line : Lines()) {
    // The log may hold lines of other parts as well; the tag picks out the one result line that
    // each of the three calls writes.
    if (line.find("[FontSwitch]") != std::string::npos) switches.push_back(line);
  }
  EXPECT_EQ(switches, (std::vector<std::string>{"[INFO] [FontSwitch] ok wenkai", "[INFO] [FontSwitch] fail xihei",
                                                "[INFO] [FontSwitch] fail wenkai"}));
}

}  // namespace
}  // namespace sorvel::engine
