// Two paths to one file, and the paths that match nothing.
#include <gtest/gtest.h>

#include <fstream>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

TEST(SamePathTest, LinksAndRelativePartsNameTheSameFile) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillet-same-path-{}", ::getpid());
  fs::create_directories(dir / "sub");
  const fs::path file = dir / "quillet";
  std::ofstream(file) << "x";
  // Differs from the first file only in the case of one letter, and exists, so that the comparison
  // itself has to tell them apart.
  std::ofstream(dir / "Quillet") << "y";
  fs::create_symlink(file, dir / "link");
  const fs::path cwd = fs::current_path();
  // The case "../quillet" is resolved from here. The working folder belongs to the whole process,
  // so it is put back before the folder is removed.
  fs::current_path(dir / "sub");

  // A missing path doesn't match even itself, because a path that can't be resolved equals
  // nothing.
  const std::tuple<fs::path, fs::path, bool> cases[] = {
      {file, file, true},
      {dir / "link", file, true},
      {dir / "sub" / "." / ".." / "quillet", file, true},
      {"../quillet", file, true},
      {dir / "Quillet", file, false},
      {dir / "missing", dir / "missing", false},
      {file, dir / "missing", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " " << b;
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(SamePathTest, ADeletedProgramFileMatchesNothing) {
  // A child whose program file is gone: its exe link reads "… (deleted)".
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillet-deleted-exe-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path copy = dir / "sleep";
  // The test deletes the program file while it runs, so it needs a copy of its own.
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(copy.c_str(), "sleep", "10", nullptr);
    ::_exit(127);
  }
  const fs::path exe = fmt::format("/proc/{}/exe", child);
  // Until its exec the child's link still names the test program. The wait is at most 500 times 2
  // ms, about a second.
  for (int i = 0; i < 500 && fs::read_symlink(exe) != copy; ++i) ::usleep(2000);
  EXPECT_TRUE(same_path(exe, copy));
  fs::remove(copy);
  // The name now exists again, but the child still runs the removed file, so a match by name alone
  // would be wrong.
  std::ofstream(copy) << "a new file at the same place";
  EXPECT_FALSE(same_path(exe, copy));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::platform
