/*
 * Tests for the file helpers on real files in temporary folders. They follow a file through
 * creation, replacement, reading and moving, then cover exclusive creation and timestamps. Most
 * failure cases use a path that doesn't exist.
 */
#include "sorvel/platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(Files, WriteReplaceAndReadBack) {
  TempDir dir;
  const std::string path = dir / "sub/deeper/file.bin";
  ASSERT_TRUE(create_parent_dirs(path));
  EXPECT_TRUE(is_directory(dir / "sub/deeper"));
  ASSERT_TRUE(write_file_replacing(path, "first"));
  // Eight bytes: "second", a NUL and "x", so a write or read that stopped at the NUL would show.
  // The mode also changes from the default 0644, which proves that the replaced file's mode isn't
  // kept.
  ASSERT_TRUE(write_file_replacing(path, std::string("second\0x", 8), 0600));
  EXPECT_EQ(read_file(path, 100).value(), std::string("second\0x", 8));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::directory_iterator(dir / "sub/deeper")->path().filename(), "file.bin");  // no temp file left
  EXPECT_EQ(file_size(path).value(), 8u);
  EXPECT_FALSE(read_file(path, 7));  // past the limit
  EXPECT_FALSE(file_size(dir / "sub"));  // a folder has no file size
  EXPECT_FALSE(file_size(dir / "none"));
  EXPECT_TRUE(path_exists(path));
  EXPECT_FALSE(is_directory(path));

  const std::string moved = dir / "moved.bin";
  dir.write("moved.bin", "old");
  ASSERT_TRUE(replace_file(path, moved));
  // 8 bytes, not the 3 of "old": the move replaced what was there.
  EXPECT_EQ(read_file(moved, 100).value().size(), 8u);
  EXPECT_FALSE(path_exists(path));
  // The source is gone after the first move, and that error must not lead to the copy.
  EXPECT_FALSE(replace_file(path, moved));
  // The writer doesn't make missing folders; create_parent_dirs has to come first.
  EXPECT_FALSE(write_file_replacing(dir / "none/file", "x"));
}

// A new file is only ever made, never written over or through a link.
TEST(Files, WriteNewFileMakesOnlyANewOne) {
  TempDir dir;
  TempDir outside;
  const std::string path = dir / "record";
  ASSERT_TRUE(write_new_file(path, "first", 0700));
  EXPECT_EQ(read_file(path, 100).value(), "first");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0700));
  EXPECT_FALSE(write_new_file(path, "second"));
  EXPECT_EQ(read_file(path, 100).value(), "first");

  // The link's target is in another folder, so a write through the link would change "theirs".
  const std::string target = outside.write("target", "theirs");
  fs::create_symlink(target, dir / "planted");
  const auto refused = write_new_file(dir / "planted", "ours");
  ASSERT_FALSE(refused);
  // EEXIST shows that the link itself counted as an existing file, and that the refusal had no
  // other cause.
  EXPECT_EQ(refused.error().root_cause().os_code, EEXIST);
  EXPECT_EQ(read_file(target, 100).value(), "theirs");
  EXPECT_FALSE(write_new_file(dir / "none/file", "x"));
}

TEST(Files, TimesAndFreeSpace) {
  TempDir dir;
  const std::string path = dir.write("a.txt", "a");
  // The nanosecond part catches a setter or getter that drops fractions of a second.
  const FileTime when = FileTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789));
  ASSERT_TRUE(set_mtime(path, when));
  EXPECT_EQ(mtime(path).value(), when);
  EXPECT_FALSE(set_mtime(dir / "none", when));
  EXPECT_FALSE(mtime(dir / "none"));
  EXPECT_GT(free_bytes(dir.path().string()).value(), 0u);
  EXPECT_FALSE(free_bytes(dir / "none"));
}

}  // namespace
}  // namespace sorvel::platform
