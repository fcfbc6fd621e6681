/*
 * Checks when a launcher counts as installed and what its first run does to move it. The fixture
 * replaces the folder picker, the free space query, the message box, the process start and the
 * exit with lambdas that read or record its fields, so a test sets those fields, calls
 * RelocateOnFirstRun and then inspects the records. The program files are real ones in a temporary
 * folder. The exit is only recorded, so control comes back to the test, and the records pile up
 * until a test clears them.
 */
#include "sorvel/engine/relocate/relocate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::engine {
namespace {

using base::testing::read_text;
using base::testing::TempDir;

// Each marker has a row of its own: a parent folder called Sorvel, Release or Debug, or a Game,
// soft or tmp folder beside the program. An empty name and a path without a folder count as
// installed too; a plain Downloads folder does not.
TEST(Relocate, TheMarkersOfAnInstalledLauncher) {
  TempDir dir;
  dir.write("Sorvel/Sorvel", "x");
  dir.write("Release/Sorvel", "x");
  dir.write("Debug/Sorvel", "x");
  dir.write("Downloads/Sorvel", "x");
  dir.write("sorvel/Sorvel", "x");
  for (const char* beside : {"Game", "soft", "tmp"}) {
    // The "with_" parents are no markers themselves, so only the folder beside the program can
    // make their rows true. No program is written there, as the answer doesn't need one to exist.
    std::filesystem::create_directories(dir.path() / (std::string("with_") + beside) / beside);
  }
  const struct {
    std::string path, name;
    bool installed;
  } cases[] = {
      {dir / "Sorvel/Sorvel", "Sorvel", true},
      {dir / "Release/Sorvel", "Sorvel", true},
      {dir / "Debug/Sorvel", "Sorvel", true},
      {dir / "with_Game/Sorvel", "Sorvel", true},
      {dir / "with_soft/Sorvel", "Sorvel", true},
      {dir / "with_tmp/Sorvel", "Sorvel", true},
      {dir / "Downloads/Sorvel", "", true},
      {"Sorvel", "Sorvel", true},
      {dir / "Downloads/Sorvel", "Sorvel", false},
      {dir / "sorvel/Sorvel", "Sorvel", false},  // letter case counts here
  };
  for (const auto& c : cases) EXPECT_EQ(IsInstalled(c.path, c.name), c.installed) << c.path << " " << c.name;
  // The first dot and both slashes become underscores, so the name stays a single folder below the
  // chosen one.
  EXPECT_EQ(InstallFolderName("../a/b"), "_._a_b");
}

struct RelocateRun : ::testing::Test {
  TempDir dir;
  // Must stay declared after dir, which creates the file while the members are initialised in
  // order. Downloads is no marker, so a run with this path gets as far as the picker.
  std::string exe = dir.write("Downloads/Sorvel", "launcher");
  // Handed out from the front, one for each picker call; once they are used up the picker returns
  // an empty string, which means cancelled.
  std::deque<std::string> answers;
  std::vector<std::string> titles;
  // Exactly the required amount, so the room check passes unless a test lowers it.
  std::uint64_t free = kInstallFreeBytes;
  std::vector<base::MessageBoxSpec> boxes;
  std::vector<std::pair<std::vector<std::string>, std::string>> started;
  bool spawn_works = true;
  std::vector<int> exits;

  // The lambdas capture the fixture itself, so they see its fields as they are at the time of the
  // call, not as they were when Deps() ran.
  RelocateDeps Deps() {
    return {.choose_folder =
                [this](const std::string& title) {
                  titles.push_back(title);
                  std::string a = answers.empty() ? "" : answers.front();
                  if (!answers.empty()) answers.pop_front();
                  return a;
                },
            .free_bytes = [this](const std::string&) { return std::optional(free); },
            .box = [this](const base::MessageBoxSpec& b) { boxes.push_back(b); },
            .spawn =
                [this](const std::vector<std::string>& argv, const std::string& folder) {
                  started.emplace_back(argv, folder);
                  return spawn_works;
                },
            .exit_process = [this](int code) { exits.push_back(code); }};
  }
};

TEST_F(RelocateRun, ACancelledPickerEndsTheLauncher) {
  // True goes with the recorded exit here; the run that leaves the launcher in place returns false
  // and records none.
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  EXPECT_EQ(titles, std::vector<std::string>{"请选择安装磁盘（将自动创建文件夹：Sorvel）"});
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(exe));
}

TEST_F(RelocateRun, TooLittleRoomAsksAgainAndSixtyGibibytesAreEnough) {
  // One byte short, the largest amount that must still be refused.
  free = kInstallFreeBytes - 1;
  // Two refused folders, then the cancel: each refusal shows a box and asks again, which makes two
  // boxes and three titles.
  answers = {dir / "small", "/", ""};
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  ASSERT_EQ(boxes.size(), 2u);  // the small disk, and "/" which is empty once trimmed
  EXPECT_EQ(boxes[0], (base::MessageBoxSpec{"磁盘空间不足 60GB，请换一块更大的盘。", "Sorvel",
                                            base::MessageIcon::kWarning, true}));
  EXPECT_EQ(titles.size(), 3u);
  EXPECT_EQ(exits, std::vector<int>{0});

  // Exactly enough: the copy goes ahead.
  free = kInstallFreeBytes;
  boxes.clear();
  exits.clear();
  // The folder doesn't exist yet and ends with a slash; neither keeps the copy from landing in
  // big/Sorvel/.
  answers = {dir / "big/"};
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "big/Sorvel/Sorvel"));
}

TEST_F(RelocateRun, TheSameFolderInOtherLetterCaseStays) {
  // In this letter case the folder is no marker, so the picker is reached. The chosen folder plus
  // "Sorvel" then differs from the present one only in case, and copying there could hit the
  // running program itself on a disk that ignores case.
  const std::string lower = dir.write("sorvel/Sorvel", "launcher");
  answers = {dir.path().string()};
  EXPECT_FALSE(RelocateOnFirstRun(lower, "Sorvel", Deps()));
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(std::filesystem::exists(lower));
}

TEST_F(RelocateRun, CopiesTheProgramAndSoftWithTheirModesStartsTheCopyAndRemovesTheOld) {
  ::chmod(exe.c_str(), 0750);
  const std::string desk = dir.write("Downloads/soft/SorvelDesk", "desk");
  ::chmod(desk.c_str(), 0755);
  dir.write("Downloads/soft/docs/readme.txt", "read me");
  ::chmod((dir / "Downloads/soft/docs/readme.txt").c_str(), 0600);
  // soft/ beside the program marks it installed: the copy is checked from a
  // launcher that has only the archive's soft/ in another folder.
  std::filesystem::rename(dir / "Downloads/soft", dir / "soft_src");
  ASSERT_FALSE(IsInstalled(exe, "Sorvel"));
  EXPECT_TRUE(CopyDirectoryTree(dir / "soft_src", dir / "copied"));
  const auto mode = [](const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type bits, which would spoil the comparison
    // with 0755 or 0600.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(read_text(dir / "copied/docs/readme.txt"), "read me");
  EXPECT_EQ(mode(dir / "copied/SorvelDesk"), 0755u);
  EXPECT_EQ(mode(dir / "copied/docs/readme.txt"), 0600u);
  EXPECT_FALSE(CopyDirectoryTree(dir / "no_such_folder", dir / "nowhere"));

  answers = {dir / "disk"};
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  const std::string moved = dir / "disk/Sorvel/Sorvel";
  EXPECT_EQ(read_text(moved), "launcher");
  EXPECT_EQ(mode(moved), 0750u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, std::vector<std::string>{moved});
  EXPECT_EQ(started[0].second, dir / "disk/Sorvel");
  // The old program goes only in the run whose copy was started; the failed start below keeps it.
  EXPECT_FALSE(std::filesystem::exists(exe));
  EXPECT_EQ(exits, std::vector<int>{0});

  // A copy that can't start keeps the old program and says so.
  exe = dir.write("Downloads/Sorvel", "launcher");
  // The start is still recorded but reports failure. The program had to be written again because
  // the first run removed it.
  spawn_works = false;
  exits.clear();
  answers = {dir / "disk2"};
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  // No clear is needed before this count, since the successful run showed no box.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "安装完成，但无法自动启动新程序。请手动运行安装目录中的登录器。");
  EXPECT_TRUE(std::filesystem::exists(exe));
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(RelocateRun, ACopyThatFailsSaysSo) {
  // A plain file named like the install folder makes the copy fail for every user, even one whom
  // permissions would not stop.
  dir.write("blocked/Sorvel", "a file where the folder would go");
  answers = {dir / "blocked"};
  EXPECT_TRUE(RelocateOnFirstRun(exe, "Sorvel", Deps()));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "安装失败：无法复制程序文件。");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(std::filesystem::exists(exe));
}

}  // namespace
}  // namespace sorvel::engine
