/*
 * Builds small zips, unpacks them into temporary folders and checks the files, their modes and the
 * log. MakeZip returns an archive as a string and Bytes lends it to ExtractSoftTools. The
 * fixture's log lies in the folder that also holds soft/, and LogText reads it back. For remote
 * assistance the box and the process start are recorders, so no program is run.
 */
#include "sorvel/engine/shell/soft_tools.hpp"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <filesystem>

#include "quillet/base/clock.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

using base::testing::read_text;
using base::testing::TempDir;

// A zip of (name, content) entries; a name ending in '/' is a folder.
std::string MakeZip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = dir / "tools.zip";
  // Creating afresh lets later calls in the same folder reuse the path, as the earlier archive was
  // already returned as a string.
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0), ZIP_OK);
    if (!content.empty()) zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the zip's central directory, so the file can't be read back before this.
  zipClose(zip, nullptr);
  return read_text(path);
}

// The span only borrows the string, which must live until the call that uses it is done.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SoftToolsTest : ::testing::Test {
  // Declared first because the log and the soft path are built from it; it is also destroyed last,
  // after the log.
  TempDir exe;
  base::LauncherLog log{exe.folder(), quillet::base::system_clock()};
  std::string soft = exe.folder() + "soft/";
  SoftToolsTest() { log.OpenLog(); }
  std::string LogText() { return read_text(exe / "download.log"); }
  static bool Executable(const std::string& path) {
    struct stat st{};
    // Only the owner's bit is looked at, and a missing file counts as not executable.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
  }
};

TEST_F(SoftToolsTest, FirstRunUnpacksAllAndLaterRunsRefreshAllButThe7ZipFiles) {
  // The readme's name has a backslash, as an archive packed on Windows may have; it must still
  // land in docs/.
  const std::string zip = MakeZip(exe, {{"7z", "seven"},
                                        {"7z.dll", "codecs"},
                                        {"SorvelDesk", "desk v1"},
                                        {"docs/", ""},
                                        {"docs\\readme.txt", "read me"}});
  ExtractSoftTools(Bytes(zip), soft, log);
  EXPECT_EQ(read_text(soft + "7z"), "seven");
  EXPECT_EQ(read_text(soft + "7z.dll"), "codecs");
  EXPECT_EQ(read_text(soft + "SorvelDesk"), "desk v1");
  EXPECT_EQ(read_text(soft + "docs/readme.txt"), "read me");
  EXPECT_TRUE(Executable(soft + "7z"));
  EXPECT_TRUE(Executable(soft + "SorvelDesk"));
  EXPECT_NE(LogText().find("[INFO] [SoftTools] SorvelDesk refreshed from embedded soft.zip"), std::string::npos);

  // Changed on disk since: the 7-Zip files stay as they are, the rest is refreshed.
  const auto old = platform::FileTime(std::chrono::seconds(1'000'000'000));
  for (const char* name : {"7z", "7z.dll", "SorvelDesk", "docs/readme.txt"}) {
    exe.write(std::string("soft/") + name, "local");
    // The date lies far in the past, so a file that was left alone can be told from a rewritten
    // one by its time.
    ASSERT_TRUE(platform::set_mtime(soft + name, old));
  }
  ExtractSoftTools(Bytes(zip), soft, log);
  EXPECT_EQ(platform::mtime(soft + "7z").value(), old);
  // The library is checked by content instead: "local" survives only if the entry was skipped.
  EXPECT_EQ(read_text(soft + "7z.dll"), "local");
  EXPECT_NE(platform::mtime(soft + "SorvelDesk").value(), old);
  EXPECT_EQ(read_text(soft + "SorvelDesk"), "desk v1");
  EXPECT_EQ(read_text(soft + "docs/readme.txt"), "read me");

  // A deleted 7-Zip program comes back.
  std::filesystem::remove(soft + "7z");
  ExtractSoftTools(Bytes(zip), soft, log);
  EXPECT_EQ(read_text(soft + "7z"), "seven");
  // The log holds all three runs, so this covers each of them.
  EXPECT_EQ(LogText().find("still missing"), std::string::npos);
}

TEST_F(SoftToolsTest, WhatIsMissingIsLoggedAndNothingStops) {
  // Each row names lines that must appear; others may too. The first two archives end the
  // extraction early, and the last two each lack one program.
  const struct {
    std::string archive;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"[ERROR] [SoftTools] IDR_SOFT resource not found"}},
      {"not a zip at all", {"[ERROR] [SoftTools] OpenZip embedded soft.zip failed"}},
      {MakeZip(exe, {{"SorvelDesk", "desk"}}),
       {"[ERROR] [SoftTools] 7z.exe still missing after extract",
        "[INFO] [SoftTools] SorvelDesk refreshed from embedded soft.zip"}},
      {MakeZip(exe, {{"7z", "seven"}, {"../escape", "x"}}),
       {"[ERROR] [SoftTools] SorvelDesk.exe still missing after extract"}},
  };
  for (const auto& c : cases) {
    // A folder and a log of its own for each row, so that no tool unpacked by an earlier row hides
    // a missing one.
    TempDir run;
    base::LauncherLog own(run.folder(), quillet::base::system_clock());
    own.OpenLog();
    ExtractSoftTools(Bytes(c.archive), run.folder() + "soft/", own);
    const std::string text = read_text(run / "download.log");
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_TRUE(std::filesystem::is_directory(run / "soft"));
    // This is where "../escape" would land if it were followed from soft/.
    EXPECT_FALSE(std::filesystem::exists(run / "escape"));
  }
}

TEST(SoftToolNames, OnlyTheRemoteDeskProgramIgnoringCase) {
  for (const char* yes : {"SorvelDesk", "sorveldesk", "tools/SORVELDESK", "a\\b\\SorvelDesk"}) {
    EXPECT_TRUE(IsSoftToolName(yes)) << yes;
  }
  // The whole last part must match: an extension or a prefix is too much, and "SorvelDesk/" has
  // nothing after its slash.
  for (const char* no : {"SorvelDesk.exe", "7z", "SorvelDesk/", "XSorvelDesk", ""}) EXPECT_FALSE(IsSoftToolName(no)) << no;
}

TEST_F(SoftToolsTest, RemoteAssistanceStartsTheProgramOrSaysItIsMissing) {
  std::vector<base::MessageBoxSpec> boxes;
  std::vector<std::pair<std::vector<std::string>, std::string>> started;
  const auto box = [&](const base::MessageBoxSpec& b) { boxes.push_back(b); };
  const auto spawn = [&](const std::vector<std::string>& argv, const std::string& folder) {
    started.emplace_back(argv, folder);
    return true;
  };
  StartRemoteAssistance(soft, "", box, spawn);  // no program
  // A folder passes a mere existence check, so this shows that a regular file is asked for.
  std::filesystem::create_directories(soft + "SorvelDesk");
  StartRemoteAssistance(soft, "天堂", box, spawn);  // a folder of that name
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (base::MessageBoxSpec{"未找到 SorvelDesk.exe。", "远程协助", base::MessageIcon::kInformation, true}));
  EXPECT_EQ(boxes[1].caption, "天堂");
  EXPECT_TRUE(started.empty());

  // The folder has to go before a file can take its name.
  std::filesystem::remove(soft + "SorvelDesk");
  exe.write("soft/SorvelDesk", "#!/bin/sh\n");
  StartRemoteAssistance(soft, "天堂", box, spawn);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, std::vector<std::string>{soft + "SorvelDesk"});
  EXPECT_EQ(started[0].second, soft);
  // Still the two boxes from before: a start that works shows none.
  EXPECT_EQ(boxes.size(), 2u);
}

}  // namespace
}  // namespace sorvel::engine
