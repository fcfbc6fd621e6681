/*
 * Runs reading and writing of the zone through real files in temporary folders, from tables of
 * file texts.
 */
#include "sorvel/engine/shell/launcher_ini.hpp"

#include <gtest/gtest.h>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::engine {
namespace {

TEST(LauncherIni, ReadsOnlyOneAsZoneOne) {
  // Leading digits decide: "1x" and "01" read as 1, while "-1" starts with no digit and gives 0.
  // The last two rows have the right key outside the right section.
  const struct {
    const char* text;
    int zone;
  } cases[] = {
      {"[Launcher]\nSelectedZone=1\n", 1},
      {"[Launcher]\r\nSelectedZone=1\r\n", 1},
      {"[launcher]\n  selectedzone = 1x\n", 1},
      {"[Launcher]\nSelectedZone=01\n", 1},
      {"[Launcher]\nSelectedZone=2\n", 0},
      {"[Launcher]\nSelectedZone=abc\n", 0},
      {"[Launcher]\nSelectedZone=-1\n", 0},
      {"[Launcher]\nSelectedZone=\n", 0},
      {"[Other]\nSelectedZone=1\n", 0},
      {"SelectedZone=1\n", 0},
  };
  base::testing::TempDir dir;
  EXPECT_EQ(ReadSelectedZone(dir.folder()), 0);  // no file
  for (const auto& c : cases) {
    dir.write("launcher.ini", c.text);
    EXPECT_EQ(ReadSelectedZone(dir.folder()), c.zone) << c.text;
  }
}

TEST(LauncherIni, WritingChangesOnlyItsLine) {
  // A new file gets Windows line ends, zone 5 is stored as 0 in place, a missing key goes in
  // before the blank line, and a last line without an end gets one before the section is added.
  const struct {
    const char* before;
    int zone;
    const char* after;
  } cases[] = {
      {"", 1, "[Launcher]\r\nSelectedZone=1\r\n"},
      {"[Other]\nx=1\n[Launcher]\nSelectedZone=1\nKeep=2\n", 5, "[Other]\nx=1\n[Launcher]\nSelectedZone=0\nKeep=2\n"},
      {"[Launcher]\r\nKeep=2\r\n\r\n[Other]\r\n", 1, "[Launcher]\r\nKeep=2\r\nSelectedZone=1\r\n\r\n[Other]\r\n"},
      {"; note\n[Other]\nx=1", 0, "; note\n[Other]\nx=1\n[Launcher]\nSelectedZone=0\n"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so that an empty text really means no file.
    base::testing::TempDir dir;
    if (*c.before != '\0') dir.write("launcher.ini", c.before);
    WriteSelectedZone(dir.folder(), c.zone);
    EXPECT_EQ(base::testing::read_text(dir.path() / "launcher.ini"), c.after) << c.before;
    EXPECT_EQ(ReadSelectedZone(dir.folder()), c.zone == 1 ? 1 : 0);
  }
  WriteSelectedZone("", 1);  // no folder: nothing to write
}

}  // namespace
}  // namespace sorvel::engine
