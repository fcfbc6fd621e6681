/*
 * Tests for desktop entries, run against a throwaway home folder whose user-dirs.dirs names "Desk"
 * as the desktop. One test follows a server-given name from file name to written entry, the other
 * checks the quoting of the command line. Both read the file back from disk, so the desktop lookup
 * and the write are covered too.
 */
#include "sorvel/platform/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/testing/child_output.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::read_text;
using base::testing::TempDir;

// The newline in the key keeps a line such as "TryExec=" from matching; 6 is the length of
// "\nExec=". The text must contain that line.
std::string exec_line(const std::string& text) {
  const auto start = text.find("\nExec=") + 6;
  return text.substr(start, text.find('\n', start) - start);
}

struct DesktopEntryTest : ::testing::Test {
  TempDir home;
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the lookup falls back to $HOME/.config, so the machine's own
    // settings play no part.
    home.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
    fs::create_directories(home.path() / "Desk");
  }
};

TEST_F(DesktopEntryTest, ANameFromTheServerStaysOnTheDesktop) {
  EXPECT_EQ(desktop_entry_file_name("a/b"), "a_b.desktop");
  EXPECT_EQ(desktop_entry_file_name(".hidden"), "_hidden.desktop");
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "x".
  EXPECT_EQ(desktop_entry_file_name(std::string("x\0y", 3)), "x_y.desktop");
  EXPECT_EQ(desktop_entry_file_name("天堂 II"), "天堂 II.desktop");

  EXPECT_FALSE(DesktopEntryExists("a/b"));
  ASSERT_TRUE(CreateDesktopEntry("/opt/sorvel/Sorvel", "/opt/sorvel/", {}, "a/b", "/opt/sorvel/Sorvel"));
  EXPECT_TRUE(DesktopEntryExists("a/b"));
  const auto path = home.path() / "Desk" / "a_b.desktop";
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0755));
  const std::string text = read_text(path);
  // Only the file name is altered: the name shown to the user keeps its slash.
  EXPECT_NE(text.find("\nName=a/b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPath=/opt/sorvel/\n"), std::string::npos) << text;
  EXPECT_EQ(exec_line(text), "/opt/sorvel/Sorvel");

  // No desktop folder at all.
  ::setenv("HOME", (home / "nowhere").c_str(), 1);
  // The new HOME has neither a user-dirs.dirs nor a Desktop folder.
  EXPECT_FALSE(CreateDesktopEntry("/x", "/", {}, "n", ""));
  EXPECT_FALSE(DesktopEntryExists("n"));
}

TEST_F(DesktopEntryTest, ExecIsQuotedAndTheEntryValidates) {
  const std::string target = "/opt/My Game/it's \"q\" $5\\x%.exe";
  ASSERT_TRUE(CreateDesktopEntry(target, "/opt/My Game", {"--zone", "a b", ""}, "天堂", "/opt/My Game/icon.png"));
  const auto path = home.path() / "Desk" / "天堂.desktop";
  // Two layers of escaping add up: quoting turns $ into \$, then the entry format doubles each
  // backslash, giving \\$. A single backslash thus becomes four, and % is doubled because it
  // starts a field code. The empty argument must stay as "".
  EXPECT_EQ(exec_line(read_text(path)),
            R"("/opt/My Game/it's \\"q\\" \\$5\\\\x%%.exe" --zone "a b" "")");

  auto check = spawn({"desktop-file-validate", path.string()}, {.pipe_output = true});
  ASSERT_TRUE(check) << check.error().chain_text();
  // Output is drained before the wait, since a child blocked on a full pipe would not exit.
  const std::string complaints = testing::read_all(check->output_fd.get());
  EXPECT_EQ(wait_exit(check->pid, 10s).value(), 0) << complaints;
  EXPECT_EQ(complaints, "");
}

}  // namespace
}  // namespace sorvel::platform
