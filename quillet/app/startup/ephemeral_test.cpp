// Leftover page folders in a real folder: what goes, what stays and what is
// logged.
#include <gtest/gtest.h>

#include <fstream>

#include <pwd.h>
#include <unistd.h>

#include "quillet/app/startup/ephemeral.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::startup {
namespace {

namespace fs = std::filesystem;

// Sets up one entry for each outcome: a nested folder and a link that go, a file that is refused
// with a reason, and three names that miss the prefix. All of it lives under a folder named after
// the process id, so test processes running side by side don't meet.
TEST(RemoveLeftoversTest, OnlyOurPrefixedDirectoriesAndLinksGo) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quillet-leftovers-{}", ::getpid());
  const fs::path outside = dir.string() + "-target";
  fs::create_directories(dir);
  fs::create_directories(outside / "kept");
  fs::create_directories(dir / "quillet-webview-1a2b" / "Default" / "Cache");
  std::ofstream(dir / "quillet-webview-1a2b" / "Default" / "Cache" / "data") << "x";
  std::ofstream(dir / "quillet-webview-file") << "x";
  fs::create_directories(dir / "Quillet-webview-x");
  // One character short: the prefix ends in a hyphen, and this name doesn't.
  fs::create_directories(dir / "quillet-webview");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(outside, dir / "quillet-webview-link");
  // Giving a directory to another user takes root, so the ownership case is only set up and
  // checked then.
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(dir / "quillet-webview-theirs");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((dir / "quillet-webview-theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  base::testing::LogCapture log("debug");
  remove_leftovers(dir);

  EXPECT_FALSE(fs::exists(dir / "quillet-webview-1a2b"));
  // Plain exists would follow the link and test its target; symlink_status asks about the link
  // itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "quillet-webview-link")));
  EXPECT_TRUE(fs::exists(outside / "kept")) << "a link's target stays";
  for (const char* kept : {"quillet-webview-file", "Quillet-webview-x", "quillet-webview", "other"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  // The folder and the link make two. Names without the prefix are skipped before any logging, so
  // they show up in neither count.
  EXPECT_EQ(log.lines_with("removed leftover directory").size(), 2u);
  const auto refused = log.lines_with("can't remove leftover directory");
  ASSERT_EQ(refused.size(), root ? 2u : 1u);
  EXPECT_EQ(log.lines_with("quillet-webview-file: not a directory").size(), 1u);
  if (root) {
    EXPECT_TRUE(fs::exists(dir / "quillet-webview-theirs"));
    EXPECT_EQ(log.lines_with("quillet-webview-theirs: owned by another user").size(), 1u);
  }
  fs::remove_all(dir);
  fs::remove_all(outside);
}

TEST(RemoveLeftoversTest, AFolderThatCantBeListedIsLeftSilently) {
  base::testing::LogCapture log("debug");
  remove_leftovers("/nonexistent/quillet-runtime");
  EXPECT_TRUE(log.lines_with("").empty());
}

}  // namespace
}  // namespace quillet::startup
