/*
 * Tests for the path lookups and for the check on relative paths from the server. The lookups are
 * steered through environment variables, set at the start of each case because the process shares
 * them. The fallback runtime folder is the real one under /tmp.
 */
#include "sorvel/platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Depends on the test binary's name, sorvel_platform_test. The second check shows that folder and
// name join without an extra slash.
TEST(Paths, TheProgramAndItsFolder) {
  EXPECT_TRUE(exe_path().ends_with("/sorvel_platform_test")) << exe_path();
  EXPECT_EQ(exe_folder() + "sorvel_platform_test", exe_path());
}

TEST(Paths, RuntimeFolderFromTheEnvironmentElseAPrivateOne) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242/", 1);
  EXPECT_EQ(runtime_dir().value(), "/run/user/4242");
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto dir = runtime_dir();
  ASSERT_TRUE(dir) << dir.error().chain_text();
  EXPECT_EQ(*dir, "/tmp/sorvel-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // Exactly 0700, also when the folder was left by an earlier run with wider permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(Paths, DesktopFolderFromUserDirsElseHomeDesktop) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // Each step adds one source that outranks the ones before it: nothing, then $HOME/Desktop, then
  // user-dirs.dirs, then the file under XDG_CONFIG_HOME.
  EXPECT_EQ(desktop_dir(), std::nullopt);
  fs::create_directories(home.path() / "Desktop");
  EXPECT_EQ(desktop_dir(), home / "Desktop");
  home.write(".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/Mein Schreibtisch\"\n");
  // This folder is never created, so the configured value wins without having to exist. The
  // comment and the download line before it must be skipped.
  EXPECT_EQ(desktop_dir(), home / "Mein Schreibtisch");
  home.write("elsewhere/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n");
  ::setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
  EXPECT_EQ(desktop_dir(), "/srv/desk");
}

// Backslashes count as separators, as in Windows paths. A ".." is refused only as a whole
// component: "a..b/c" passes, while "a/.." fails although it climbs no higher than the starting
// folder. Absolute paths, drive letters, the empty path and an embedded NUL are refused as well.
TEST(ServerPaths, OnlyRelativePathsThatStayBelowTheirFolder) {
  struct Case {
    std::string path;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"a\\b", true},       {"system/l2.exe", true}, {"./a", true},         {"a..b/c", true},
      {"../x", false},      {"a/../../x", false},    {"a\\..\\x", false},   {"a/..", false},
      {"/etc/x", false},    {"\\x", false},          {"C:x", false},        {"c:\\x", false},
      {"", false},          {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
  EXPECT_EQ(to_local_path("Game\\system\\l2.exe"), "Game/system/l2.exe");
}

}  // namespace
}  // namespace sorvel::platform
