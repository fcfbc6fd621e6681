// The runtime folder's choice and checks, and the locks kept in it.
#include <gtest/gtest.h>

#include <fstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder for its files and removes it with everything in it, so that the
// tests don't see each other's leftovers.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // get the same name, so they rely on the removal in TearDown().
    base_ = fs::temp_directory_path() / fmt::format("quillet-runtime-{}", ::getpid());
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(RuntimeDirTest, TheFirstPlaceThatAppliesIsMadePrivate) {
  const std::string service = (base_ / "service").string();
  const std::string xdg = (base_ / "xdg").string();
  fs::create_directories(xdg);
  struct Case {
    RuntimeEnvironment env;
    std::optional<fs::path> dir;  // none: fails
  };
  // An empty variable counts as unset: the second row passes over "" and lands in the XDG folder.
  // The service's folder is taken as it is, while XDG gets a "quillet" folder added. The third row
  // finds the folder that the second one made, so an existing folder is accepted too.
  const Case cases[] = {
      {{service.c_str(), xdg.c_str(), false}, base_ / "service"},
      {{"", xdg.c_str(), false}, base_ / "xdg" / "quillet"},
      {{nullptr, xdg.c_str(), true}, base_ / "xdg" / "quillet"},
      {{nullptr, nullptr, false}, std::nullopt},
      {{nullptr, "", false}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto dir = runtime_dir(c.env);
    ASSERT_EQ(dir.has_value(), c.dir.has_value()) << (dir ? dir->string() : dir.error().chain_text());
    if (!dir) {
      EXPECT_EQ(dir.error().chain_text(), "no runtime folder: XDG_RUNTIME_DIR isn't set");
      continue;
    }
    EXPECT_EQ(*dir, *c.dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(RuntimeDirTest, AFileALinkOrAnotherUsersFolderIsRefused) {
  std::ofstream(base_ / "file") << "x";
  fs::create_directories(base_ / "real");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  // The link leads to a real directory of this user and is still refused, so the check must look
  // at the link itself and not at its target.
  std::vector<std::pair<std::string, std::string_view>> cases = {
      {(base_ / "file").string(), "isn't a directory"},
      {(base_ / "link").string(), "isn't a directory"},
  };
  // Giving a folder to another user takes root, so this case is added only then.
  if (::geteuid() == 0) {
    fs::create_directories(base_ / "theirs");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((base_ / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    cases.emplace_back((base_ / "theirs").string(), "belongs to another user");
  }
  for (const auto& [path, error] : cases) {
    auto dir = runtime_dir(RuntimeEnvironment{path.c_str(), nullptr, false});
    ASSERT_FALSE(dir) << path;
    EXPECT_NE(dir.error().chain_text().find(error), std::string::npos) << dir.error().chain_text();
  }
}

TEST_F(RuntimeDirTest, ALockIsHeldByOneHolderAtATime) {
  const fs::path path = base_ / "host.lock";
  auto first = try_lock_file(path);
  ASSERT_TRUE(first && first->held());
  // The lock excludes a second opening even within one process. That is a success without a lock,
  // not an error, hence the two separate checks.
  auto second = try_lock_file(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());
  *first = FileLock{};
  // Replacing the first lock with an empty one released it, so the file can be locked again.
  auto third = try_lock_file(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  // The parent folder doesn't exist, so the file can't be opened, and this time the result is an
  // error.
  EXPECT_FALSE(try_lock_file(base_ / "missing" / "host.lock"));
}

}  // namespace
}  // namespace quillet::platform
