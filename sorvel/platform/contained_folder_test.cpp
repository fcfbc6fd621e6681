/*
 * Exercises the contained folder on real files and links in a temporary directory.
 * ContainedFolderTest sets up a game folder beside an outside one and runs each of its tests
 * twice, with openat2 and step by step, since both must keep writes inside. remove_links_leaving
 * doesn't use that setting and has a test of its own.
 */
#include "sorvel/platform/contained_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::TempDir;

// The game folder holds links planted by someone else: "out" leads to a
// folder outside, "outfile" to a file outside, "dangling" to where a file
// outside would be made, "alias" to a folder inside.
struct ContainedFolderTest : ::testing::TestWithParam<bool> {
  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  TempDir dir;
  std::string game = dir / "game";
  std::string outside = dir / "outside";
  std::unique_ptr<ContainedFolder> folder;

  void SetUp() override {
    // The setting belongs to the whole process, so TearDown turns it on again for the tests that
    // follow.
    detail::use_openat2(GetParam());
    dir.write("outside/l2.ini", "theirs");
    dir.write("game/real/kept.txt", "inside");
    fs::create_directory_symlink(outside, game + "/out");
    fs::create_symlink(outside + "/l2.ini", game + "/outfile");
    fs::create_symlink(outside + "/new.ini", game + "/dangling");
    fs::create_directory_symlink("real", game + "/alias");
    folder = std::make_unique<ContainedFolder>(ContainedFolder::open(game).value());
  }
  void TearDown() override { detail::use_openat2(true); }

  // The count of one entry also catches a stray file under a name nobody thought of, such as a
  // temporary.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(read_text(outside + "/l2.ini"), "theirs");
    EXPECT_FALSE(fs::exists(outside + "/new.ini"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
};

TEST_P(ContainedFolderTest, NoWriteOrOpenGoesThroughALinkOutOfTheFolder) {
  for (const char* path :
       {"out/l2.ini", "out/sub/x.ini", "../outside/l2.ini", "/etc/passwd-copy", "real/../../outside/l2.ini"}) {
    // These paths are refused in create_parent_dirs already, and && then skips the write. For
    // "out/l2.ini" mkdirat finds the link in the way, and the second open refuses to go through
    // it.
    EXPECT_FALSE(folder->create_parent_dirs(path) && folder->write_file_replacing(path, "ours")) << path;
    // If one of these got through, it would make or empty a file outside, which
    // ExpectOutsideUntouched notices.
    EXPECT_FALSE(folder->open_file(path, O_WRONLY | O_CREAT | O_TRUNC)) << path;
    EXPECT_FALSE(folder->stat(path)) << path;
  }
  EXPECT_FALSE(folder->open_file("outfile", O_WRONLY | O_TRUNC));
  EXPECT_FALSE(folder->open_file("dangling", O_WRONLY | O_CREAT));
  EXPECT_FALSE(folder->stat("outfile"));
  EXPECT_FALSE(folder->set_mtime("out/l2.ini", FileTime{}));
  EXPECT_FALSE(folder->rename("real/kept.txt", "out/l2.ini"));
  EXPECT_FALSE(folder->remove("out/l2.ini"));
  ExpectOutsideUntouched();

  // A link at the name itself is replaced by the file, not written through.
  ASSERT_TRUE(folder->write_file_replacing("outfile", "ours"));
  ASSERT_TRUE(folder->write_file_replacing("dangling", "ours"));
  EXPECT_FALSE(fs::is_symlink(game + "/outfile"));
  EXPECT_EQ(read_text(game + "/outfile"), "ours");
  EXPECT_EQ(read_text(game + "/dangling"), "ours");
  ExpectOutsideUntouched();
  // The five are real, out, outfile, dangling and alias; the two replaced links still count as
  // entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 5);  // no temporary left
}

TEST_P(ContainedFolderTest, FilesInsideAreMadeReadRenamedAndRemoved) {
  ASSERT_TRUE(folder->create_parent_dirs("a/b/c.bin"));
  ASSERT_TRUE(folder->write_file_replacing("a/b/c.bin", "one", 0600));
  // The second write carries the default 0644 over a file of 0600: the new file's mode must win,
  // not the old one's.
  ASSERT_TRUE(folder->write_file_replacing("a/b/c.bin", "two"));
  EXPECT_EQ(read_text(game + "/a/b/c.bin"), "two");
  EXPECT_EQ(fs::status(game + "/a/b/c.bin").permissions(), fs::perms(0644));
  EXPECT_TRUE(S_ISREG(folder->stat("a/b/c.bin").value().st_mode));
  EXPECT_TRUE(S_ISDIR(folder->stat("a/b").value().st_mode));
  EXPECT_FALSE(folder->stat("a/none"));
  ASSERT_TRUE(folder->rename("a/b/c.bin", "real/d.bin"));
  ASSERT_TRUE(folder->set_mtime("real/d.bin", FileTime{std::chrono::seconds(1'000'000'000)}));
  struct stat st {};
  ASSERT_EQ(::stat((game + "/real/d.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  ASSERT_TRUE(folder->remove("real/d.bin"));
  EXPECT_FALSE(fs::exists(game + "/real/d.bin"));
  // A link that stays inside: the kernel's check lets it pass, the
  // step-by-step one refuses every link.
  EXPECT_EQ(folder->write_file_replacing("alias/e.txt", "x").has_value(), GetParam());
  // Looks through the real folder's name, to show that the write landed where the link points.
  EXPECT_EQ(fs::exists(game + "/real/e.txt"), GetParam());
}

// Bool() supplies false, the step-by-step way, and true, openat2.
INSTANTIATE_TEST_SUITE_P(Openat2AndStepByStep, ContainedFolderTest, ::testing::Bool());

TEST(LinksLeaving, OnlyLinksOutOfTheFolderAreRemovedAndNeverWhatTheyName) {
  TempDir dir;
  dir.write("outside/l2.ini", "theirs");
  dir.write("game/System/a.ini", "a");
  const std::string game = dir / "game";
  fs::create_directory_symlink(dir / "outside", game + "/System/out");
  // A relative target starts from the link's own folder: from game/System two steps up leave the
  // game folder.
  fs::create_symlink("../../outside/l2.ini", game + "/System/up");
  // Dangling, and judged by where its file would be made, which is outside.
  fs::create_symlink("/nowhere/at/all", game + "/gone");
  fs::create_symlink("a.ini", game + "/System/same");
  fs::create_directory_symlink("System", game + "/sys");
  auto removed = remove_links_leaving(game);
  // Directory order is unspecified, so the result is sorted before it is compared; 'S' sorts
  // before 'g'.
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{game + "/System/out", game + "/System/up", game + "/gone"}));
  EXPECT_TRUE(fs::is_symlink(game + "/System/same"));
  EXPECT_TRUE(fs::is_symlink(game + "/sys"));
  EXPECT_EQ(read_text(dir / "outside/l2.ini"), "theirs");
  // A root that doesn't exist gives an empty list, not an exception.
  EXPECT_TRUE(remove_links_leaving(dir / "none").empty());
}

}  // namespace
}  // namespace sorvel::platform
