// The copied files on temporary trees: what becomes a root, what a listing
// shows, what a path may reach (and what it may not), and reading.
#include "quillet/link/files/copied_set.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillet::link::files {
namespace {

namespace fs = std::filesystem;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;
using proto::FilePath;

// The error of a result; nothing for a success.
template <class T>
std::optional<FileError> outcome(const FileResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Gives each test a fresh folder of its own, root_, and removes it afterwards.
class TempTree : public ::testing::Test {
 protected:
  TempTree() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "quillet-copied-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() override {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not let out.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Makes missing parent folders too. The default content is three bytes long, which some tests
  // rely on as the size.
  fs::path file(const std::string& rel, std::string_view content = "abc") {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  std::string read_all(OpenedFile& opened) {
    std::string out;
    // Smaller than the test data on purpose of covering several reads: ten bytes arrive as 7, then
    // 3, then 0 for the end.
    std::uint8_t buf[7];
    for (;;) {
      auto n = opened.reader->read(buf);
      EXPECT_TRUE(n.has_value());
      // Stops on an error as well, or a failing read would loop forever.
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  }
  fs::path root_;
};

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.back());
  return out;
}

// Covers the naming and filtering in from_paths: names come from the given path, contents from the
// resolved one.
TEST_F(TempTree, RootsComeFromTheCopiedPathsAsGiven) {
  file("one/same.txt");
  file("two/same.txt", "longer");
  dir("real/folder");
  fs::create_directory_symlink(root_ / "real/folder", root_ / "via-link");
  file(std::string("\xff\xfe", 2));
  dir("slashed");
  const auto set = CopiedSet::from_paths({
      (root_ / "one/same.txt").string(),
      (root_ / "two/same.txt").string(),  // the same name: the first is kept
      (root_ / "via-link").string(),      // resolved, named as copied
      (root_ / "\xff\xfe").string(),      // not UTF-8
      (root_ / "missing").string(),
      (root_ / "slashed/").string(),
      "/",
  });
  // Seven paths go in and four drop out: the second same.txt, the name that isn't UTF-8, the
  // missing one, and "/", which has no name to offer.
  ASSERT_EQ(set->roots().size(), 3u);
  const auto entries = set->entries();
  EXPECT_THAT(names(entries), ::testing::ElementsAre("same.txt", "via-link", "slashed"));
  // Three bytes show that the first same.txt was kept; the second holds the six of "longer".
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[0].kind, FileKind::File);
  EXPECT_EQ(entries[1].kind, FileKind::Dir);
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(set->roots()[1].local_path, fs::canonical(root_ / "real/folder").string());
  EXPECT_TRUE(entries[0].mtime.has_value());
  EXPECT_FALSE(entries[0].target.has_value());
}

// Covers order, kinds and link targets in one listing. Neither link's target is opened; its text
// is only reported.
TEST_F(TempTree, AListingIsSortedByBytesAndNeverFollowsLinks) {
  file("top/b", "12345");
  file("top/A");
  file("top/a");
  dir("top/sub");
  file(std::string("top/\xc3\x28"));  // invalid UTF-8: skipped
  fs::create_symlink("/etc/passwd", root_ / "top/link");
  fs::create_symlink("a\\b", root_ / "top/backslashed");
  const auto set = CopiedSet::from_paths({(root_ / "top").string()});

  auto listed = walk_local_dir(*set, {"top"});
  ASSERT_TRUE(listed.has_value());
  // Upper case sorts before lower case as bytes, and "b" before "backslashed" because a prefix
  // comes first. The name with invalid UTF-8 is absent.
  EXPECT_THAT(names(*listed), ::testing::ElementsAre("A", "a", "b", "backslashed", "link", "sub"));
  const auto& b = (*listed)[2];
  EXPECT_EQ(b.kind, FileKind::File);
  EXPECT_EQ(b.size, 5u);
  const auto& backslashed = (*listed)[3];
  // Backslashes in a target are turned into slashes, so a\b on disk is listed as a/b.
  EXPECT_EQ(backslashed.target, "a/b");
  const auto& link = (*listed)[4];
  EXPECT_EQ(link.kind, FileKind::Link);
  // lstat would give a link the length of its target, 11 here, but the listing leaves its size at
  // 0.
  EXPECT_EQ(link.size, 0u);
  EXPECT_EQ(link.target, "/etc/passwd");
  EXPECT_EQ((*listed)[5].kind, FileKind::Dir);
}

// Runs each path through both listing and opening, as they share the walk but treat the last name
// differently.
TEST_F(TempTree, APathReachesNothingOutsideItsRoot) {
  file("top/file.txt");
  dir("top/sub");
  file("top/sub/inner.txt");
  fs::create_directory_symlink("/etc", root_ / "top/linked");
  fs::create_symlink(root_ / "top/file.txt", root_ / "top/linked-file");
  const auto set = CopiedSet::from_paths({(root_ / "top").string()});

  // Nothing: the call succeeds.
  struct Case {
    FilePath path;
    std::optional<FileError> list;
    std::optional<FileError> open;
  };
  // A link as the last name gives two answers. Listing opens it as a folder without following it,
  // which fails as NotFound; opening first looks at its type and says Invalid. A link earlier in
  // the path is NotFound for both, because the walk stops there.
  const Case cases[] = {
      {{}, FileError::Invalid, FileError::Invalid},
      {{"elsewhere"}, FileError::NotFound, FileError::NotFound},
      {{"top", ".."}, FileError::Invalid, FileError::Invalid},
      {{"top", "."}, FileError::Invalid, FileError::Invalid},
      {{"top", "sub/inner.txt"}, FileError::Invalid, FileError::Invalid},
      {{"top", ""}, FileError::Invalid, FileError::Invalid},
      {{"top", "..", "etc"}, FileError::Invalid, FileError::Invalid},
      {{"top", "missing", "x"}, FileError::NotFound, FileError::NotFound},
      {{"top", "file.txt", "x"}, FileError::NotFound, FileError::NotFound},  // a file on the way
      {{"top", "linked", "passwd"}, FileError::NotFound, FileError::NotFound},
      {{"top", "linked"}, FileError::NotFound, FileError::Invalid},
      {{"top", "linked-file"}, FileError::NotFound, FileError::Invalid},
      {{"top", "sub"}, std::nullopt, FileError::Invalid},
      {{"top", "file.txt"}, FileError::NotFound, std::nullopt},
      {{"top", "sub", "inner.txt"}, FileError::NotFound, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(outcome(walk_local_dir(*set, c.path)), c.list);
    EXPECT_EQ(outcome(open_local_regular_file(*set, c.path, 0)), c.open);
  }

  // A folder swapped for a link to /etc after it was listed leads nowhere.
  ASSERT_TRUE(walk_local_dir(*set, {"top", "sub"}).has_value());
  // The same set is used after the swap. It keeps paths and no open folders, so the next call
  // walks the disk again and meets the link.
  fs::remove_all(root_ / "top/sub");
  fs::create_directory_symlink("/etc", root_ / "top/sub");
  EXPECT_EQ(outcome(walk_local_dir(*set, {"top", "sub"})), FileError::NotFound);
  EXPECT_EQ(outcome(open_local_regular_file(*set, {"top", "sub", "passwd"}, 0)),
            FileError::NotFound);
  // And so does a root swapped for one.
  fs::rename(root_ / "top", root_ / "gone");
  fs::create_directory_symlink("/etc", root_ / "top");
  // The two checks take different ways through resolve_local_path: the root alone goes through its
  // parent folder, while a path below it opens the root itself. Both have to refuse the link.
  EXPECT_EQ(outcome(walk_local_dir(*set, {"top"})), FileError::NotFound);
  EXPECT_EQ(outcome(open_local_regular_file(*set, {"top", "passwd"}, 0)), FileError::NotFound);
}

TEST_F(TempTree, TimesBefore1970HaveNoMtime) {
  const auto old = file("top/old.txt");
  const auto recent = file("top/recent.txt");
  // The two values are the access and the modification time, here 1000 seconds before 1970.
  const timespec before[2] = {{-1000, 0}, {-1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before, 0), 0);
  const timespec after[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, recent.c_str(), after, 0), 0);
  // old.txt is copied as a root as well, because a root's time is read in from_paths and a listed
  // file's in walk_local_dir.
  const auto set = CopiedSet::from_paths({(root_ / "top").string(), old.string()});
  auto listed = walk_local_dir(*set, {"top"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].mtime, std::nullopt);
  // The 123'456'789 nanoseconds are cut down to 123 milliseconds.
  EXPECT_EQ((*listed)[1].mtime, 1'700'000'000'123u);
  EXPECT_EQ(set->entries()[1].mtime, std::nullopt);
  auto opened = open_local_regular_file(*set, {"top", "recent.txt"}, 0);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->entry.mtime, 1'700'000'000'123u);
}

TEST_F(TempTree, FilesAreReadFromTheOffsetEvenWhileBeingWritten) {
  const auto path = file("top/data.bin", "0123456789");
  const auto set = CopiedSet::from_paths({(root_ / "top").string(), path.string()});

  auto at3 = open_local_regular_file(*set, {"top", "data.bin"}, 3);
  ASSERT_TRUE(at3.has_value());
  // The size is that of the whole file, 10, not the 7 bytes left after the offset. The time is
  // compared with itself, so it plays no part here.
  EXPECT_EQ(at3->entry, (FileEntry{{"data.bin"}, FileKind::File, 10, at3->entry.mtime, std::nullopt}));
  EXPECT_EQ(read_all(*at3), "3456789");

  // One byte past the end of ten: opening succeeds and the first read gives nothing.
  auto past = open_local_regular_file(*set, {"top", "data.bin"}, 11);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(read_all(*past), "");

  // A root that is a file opens by its own name.
  auto whole = open_local_regular_file(*set, {"data.bin"}, 0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(read_all(*whole), "0123456789");

  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  // The writer is still open when the file is opened for reading, and the two appended bytes have
  // to show up.
  ASSERT_EQ(::write(writer, "ab", 2), 2);
  auto during = open_local_regular_file(*set, {"top", "data.bin"}, 0);
  ::close(writer);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(read_all(*during), "0123456789ab");
}

TEST_F(TempTree, APipeIsNeverOpened) {
  dir("top");
  // No writer ever opens this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "top/pipe").c_str(), 0600), 0);
  const auto set = CopiedSet::from_paths({(root_ / "top").string()});
  auto listed = walk_local_dir(*set, {"top"});
  ASSERT_TRUE(listed.has_value());
  // Listed as a file that can't be served, never as an empty one.
  EXPECT_EQ((*listed)[0].kind, FileKind::File);
  EXPECT_EQ((*listed)[0].error, FileError::Invalid);
  EXPECT_EQ(outcome(open_local_regular_file(*set, {"top", "pipe"}, 0)), FileError::Invalid);
}

// What the system refuses is denied: checked in a child that runs as nobody
// when the tests run as root.
TEST_F(TempTree, RefusedAccessIsDenied) {
  file("top/locked/inside.txt");
  const auto secret = file("top/secret.txt");
  // Mode 0 on the folder and the file doesn't hide them: looking at their type needs only search
  // permission on "top", so both still appear in a listing.
  ASSERT_EQ(::chmod((root_ / "top/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  // mkdtemp makes the folder with mode 0700, which would keep nobody out of the whole tree and
  // deny everything for the wrong reason.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Built before the fork, so the child has the finished set and only the calls under test run
  // without root's rights.
  const auto set = CopiedSet::from_paths({(root_ / "top").string()});
  ASSERT_EQ(set->roots().size(), 1u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, as a failed expectation there wouldn't reach the
  // parent's results. Each check has its own code, and _exit skips the parent's cleanup, which
  // would delete the tree.
  if (child == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // The group goes first: once the user is no longer root, setgid would be refused.
      if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
    }
    if (outcome(walk_local_dir(*set, {"top", "locked"})) != FileError::Denied) ::_exit(11);
    // The walk can get a handle on the locked folder without read permission, but looking up a
    // name inside it is refused.
    if (outcome(open_local_regular_file(*set, {"top", "locked", "inside.txt"}, 0)) !=
        FileError::Denied) {
      ::_exit(12);
    }
    // Here the look at the type succeeds and it is the open that is refused.
    if (outcome(open_local_regular_file(*set, {"top", "secret.txt"}, 0)) != FileError::Denied) {
      ::_exit(13);
    }
    // The walk of the whole folder lists the rest, and the locked folder
    // with its error and nothing below it.
    auto walked = walk_offer_tree(*set, {"top"});
    if (!walked) ::_exit(14);
    // The times are copied from the result, as they depend on when the test ran; all other fields
    // are compared.
    const std::vector<FileEntry> expected{
        FileEntry{{"locked"}, FileKind::Dir, 0, (*walked)[0].mtime, std::nullopt, FileError::Denied},
        FileEntry{{"secret.txt"}, FileKind::File, 3, (*walked)[1].mtime}};
    if (*walked != expected) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so that is ruled out before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((root_ / "top/locked").c_str(), 0700);
}

}  // namespace
}  // namespace quillet::link::files
