/*
 * Tests the checker against a local content server, a temporary game folder and a real log file.
 * The fixture's `run` builds a fresh checker, points it at the server and the folder, and keeps
 * its progress reports and skipped files. The tests then compare four things: what lies in the
 * folder, what the server was asked for, what the log says and what was reported as skipped.
 */
#include "sorvel/engine/check/file_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::TempDir;

TEST(FileListHelpers, SplitEncodeAndCheckValues) {
  EXPECT_EQ(SplitString("a|b", "|"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitString("a|b|", "|"), (std::vector<std::string>{"a", "b", ""}));
  // A longer delimiter is matched as a whole, not by its single characters.
  EXPECT_EQ(SplitString("a<>b", "<>"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitString("", "|").empty());
  // The backslash becomes '/', the space %20 and the '+' %2B, while '~', '_', '-' and '.' stay.
  EXPECT_EQ(PercentEncode("System\\L2 ui/a~b_c-d.e+f"), "System/L2%20ui/a~b_c-d.e%2Bf");
  // One character, but three bytes in UTF-8, each escaped by itself.
  EXPECT_EQ(PercentEncode("中"), "%E4%B8%AD");
  EXPECT_EQ(Crc32(0, "123456789"), 0xCBF43926u);  // the CRC-32 check value
  // No bytes leave the seed as it is, so only the mask is applied.
  EXPECT_EQ(FileListValue(""), kFileListCrcSeed ^ kFileListCrcMask);
  // FileCrc depends on this: it reads a file in chunks and carries the CRC from one to the next.
  EXPECT_EQ(Crc32(Crc32(kFileListCrcSeed, "abc"), "def"), Crc32(kFileListCrcSeed, "abcdef"));
}

// The order of the members matters: `log` is built from `logs` and `clock`, so both must be
// declared before it, and they are destroyed after it.
struct FileCheckTest : ::testing::Test {
  TempDir game;
  TempDir logs;
  quillet::base::ManualClock clock;
  base::LauncherLog log{logs.folder(), clock};
  std::unique_ptr<testing::ContentServer> server = testing::ContentServer::start().value();
  std::vector<int> reports;
  std::vector<SkippedFile> skippedFiles;

  void SetUp() override { log.OpenLog(); }
  // The skipped files are copied out because the checker dies with this call. `reports` isn't
  // cleared, so a second run in one test would add to it.
  void run(const std::string& list, int* skipped = nullptr) {
    FileCheck check(log);
    check.baseUrl = server->url("/game0/upgrade/");
    check.gameFolder = game.folder();
    check.progressCallback = [this](int p) { reports.push_back(p); };
    check.Run(list);
    if (skipped != nullptr) *skipped = check.skipped();
    skippedFiles = check.skippedFiles();
  }
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    const auto all = server->requests().value();
    for (const auto& r : all) paths.push_back(r.path);
    return paths;
  }
  // "[LEVEL] [FileCheck] message" lines after the banner.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(read_text(logs.path() / "download.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("[FileCheck]") == std::string::npos) continue;
      // Log lines end in CRLF, and getline takes off only the '\n'.
      line.pop_back();  // '\r'
      // Drops the time stamp, which changes from line to line, and starts at the level's '['.
      out.push_back(line.substr(line.find(" [") + 1));
    }
    return out;
  }
  // Uses the checker's own FileListValue, so a local file with this content counts as good and any
  // other is fetched.
  static std::string entry(const std::string& path, std::string_view content) {
    return "|" + path + "+" + std::to_string(FileListValue(content));
  }
};

TEST_F(FileCheckTest, AListWithOnlyItsVersionChecksNothing) {
  // The version has no '+', so no entry is taken and no progress goes out; the log holds just the
  // start and the closing line.
  run(";VERSION=7");
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "[INFO] [FileCheck] all files OK");
}

TEST_F(FileCheckTest, RepairsWhatIsMissingOrDifferentAndSkipsWhatItCannot) {
  game.write("system/a.dat", "fine");
  game.write("c.dat", "old bytes");
  game.write("empty.dat", "");
  game.write("bad.dat", "the old bad");
  server->write("/game0/upgrade/system/b.dat", "new b");
  server->write("/game0/upgrade/c.dat", "new c");
  server->write("/game0/upgrade/bad.dat", "not what the list says");
  // "d+e.dat+1" has two '+' and is passed over: it is neither fetched nor counted as skipped.
  const std::string list = ";VERSION=12" + entry("system/a.dat", "fine") + entry("system\\b.dat", "new b") +
                           entry("c.dat", "new c") + "|d+e.dat+1" + entry("empty.dat", "") +
                           entry("bad.dat", "listed") + entry("gone.dat", "x") + entry("../escape.dat", "x");
  int skipped = 0;
  run(list, &skipped);

  EXPECT_EQ(read_text(game / "system/a.dat"), "fine");
  EXPECT_EQ(read_text(game / "system/b.dat"), "new b");
  EXPECT_EQ(read_text(game / "c.dat"), "new c");
  // A download that isn't what the list names leaves the old file, and no
  // temporary beside it.
  EXPECT_EQ(read_text(game / "bad.dat"), "the old bad");
  EXPECT_EQ(std::distance(fs::directory_iterator(game.path()), fs::directory_iterator()), 4);  // system, c, empty, bad
  EXPECT_FALSE(fs::exists(game.path().parent_path() / "escape.dat"));
  // These are bad.dat, gone.dat and ../escape.dat.
  EXPECT_EQ(skipped, 3);

  const auto requests = server->requests().value();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.path);
  // The requests come in list order, without the files that match or the unsafe path. bad.dat is
  // there once: a wrong body isn't fetched again.
  EXPECT_EQ(paths, (std::vector<std::string>{"/game0/upgrade/system/b.dat", "/game0/upgrade/c.dat",
                                             "/game0/upgrade/bad.dat", "/game0/upgrade/gone.dat"}));

  const auto log_lines = lines();
  const auto has = [&](const std::string& text) {
    return std::find(log_lines.begin(), log_lines.end(), text) != log_lines.end();
  };
  // The log numbers its URLs: the base first, then each file's.
  EXPECT_EQ(log_lines[0], "[INFO] [FileCheck] start entries=9 base=[1]");
  // The log keeps the path as the list writes it; only the URL and the local path turn the
  // backslash into '/'.
  EXPECT_TRUE(has("[INFO] [FileCheck] missing file=system\\b.dat url=[2]"));
  EXPECT_TRUE(has("[INFO] [FileCheck] update file=c.dat url=[3]"));
  // The body "not what the list says" is 22 bytes long.
  EXPECT_TRUE(has(fmt::format("[ERROR] [FileCheck] crc mismatch downloaded expect={} got={} dlBytes=22 file=bad.dat "
                              "(skip, continue)",
                              FileListValue("listed"), FileListValue("not what the list says"))));
  EXPECT_TRUE(has("[ERROR] [FileCheck] unsafe path file=../escape.dat (skip, continue)"));
  EXPECT_EQ(log_lines.back(), "[ERROR] [FileCheck] finished with skipped=3");
  // Nine parts, seven file entries: the last report is 700 / 9.
  ASSERT_FALSE(reports.empty());
  // The version and "d+e.dat+1" are parts but not entries, so the percent ends short of 100.
  EXPECT_EQ(reports.back(), 77);
  // Equal neighbours are fine: an entry's end and the next one's start give the same percent.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

// A folder or file of the game that is a link out of it is never written
// through; the list's own text reaches the log one line per entry.
TEST_F(FileCheckTest, LinksOutOfTheGameFolderAreNotFollowedAndListTextCantForgeLogLines) {
  TempDir outside;
  outside.write("l2.ini", "theirs");
  // Two kinds of link: here a folder on the way to the file leads outside, below the file's own
  // name does.
  fs::create_directory_symlink(outside.path(), game.path() / "System");
  fs::create_symlink(outside / "l2.ini", game.path() / "l2.ini");
  server->write("/game0/upgrade/System/l2.ini", "ours");
  server->write("/game0/upgrade/l2.ini", "ours");
  // Written raw, this name would put a false success line of its own into the log.
  const std::string forged = "a\r\n2026-01-01 00:00:00 [INFO] [FileCheck] all files OK\r\nb.dat";
  int skipped = 0;
  run(";VERSION=1" + entry("System\\l2.ini", "ours") + entry("l2.ini", "ours") + entry(forged, "x"), &skipped);

  EXPECT_EQ(read_text(outside / "l2.ini"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  // The link at the file's own name is replaced by the repaired file.
  EXPECT_FALSE(fs::is_symlink(game.path() / "l2.ini"));
  EXPECT_EQ(read_text(game / "l2.ini"), "ours");
  EXPECT_EQ(skipped, 2);  // the file behind the linked folder, and the forged name that the server lacks
  // What can't be stored is never fetched.
  EXPECT_EQ(std::ranges::count(requested(), "/game0/upgrade/System/l2.ini"), 0);

  const std::string text = read_text(logs.path() / "download.log");
  // Unequal counts would show a lone '\r' or '\n' from the list; a forged pair is caught by the
  // checks below.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
  const auto log_lines = lines();
  // Whole lines are compared, so the same words inside the longer line about the forged name don't
  // count.
  EXPECT_EQ(std::ranges::count(log_lines, "[INFO] [FileCheck] all files OK"), 0);
  EXPECT_EQ(log_lines.back(), "[ERROR] [FileCheck] finished with skipped=2");
  EXPECT_TRUE(std::ranges::any_of(log_lines, [](const std::string& l) {
    return l.starts_with("[ERROR] [FileCheck] save refused (") && l.ends_with("file=System\\l2.ini (skip, continue)");
  }));
  // The line breaks of the name show up escaped, so it stays within one line.
  EXPECT_TRUE(std::ranges::any_of(log_lines, [](const std::string& l) {
    return l.starts_with("[ERROR] [FileCheck] download failed") &&
           l.ends_with("file=a\\r\\n2026-01-01 00:00:00 [INFO] [FileCheck] all files OK\\r\\nb.dat (skip, continue)");
  }));
}

// Each file left as it was carries why, so the user can be told whether a
// retry can help; a file that can't be stored is found before it is fetched.
TEST_F(FileCheckTest, EachSkippedFileSaysWhy) {
  TempDir outside;
  // This link leads out of the game folder, and folder.dat below is a folder where a file should
  // go: two ways for a file to be impossible to store.
  fs::create_directory_symlink(outside.path(), game.path() / "Linked");
  fs::create_directories(game.path() / "folder.dat");
  // Each of these is put on the server, so a failure comes from its rule, its listed value or the
  // local folder, not from a file left out of the setup.
  for (const char* name : {"gone.dat", "removed.dat", "busy.dat", "slow.dat", "failing.dat", "cut.dat", "wrong.dat",
                           "folder.dat", "Linked/x.dat"}) {
    server->write(std::string("/game0/upgrade/") + name, std::string(3000, 'a'));
  }
  ASSERT_TRUE(server->set_rule("/game0/upgrade/gone.dat", {{"status", 404}}));
  ASSERT_TRUE(server->set_rule("/game0/upgrade/removed.dat", {{"status", 410}}));
  ASSERT_TRUE(server->set_rule("/game0/upgrade/busy.dat", {{"status", 429}}));
  ASSERT_TRUE(server->set_rule("/game0/upgrade/slow.dat", {{"status", 408}}));
  ASSERT_TRUE(server->set_rule("/game0/upgrade/failing.dat", {{"status", 503}}));
  // The body breaks off after 1000 of its 3000 bytes. No error status explains the failure, so the
  // reason falls through to kNetwork.
  ASSERT_TRUE(server->set_rule("/game0/upgrade/cut.dat", {{"drop_after", 1000}}));
  const std::string body(3000, 'a');
  // wrong.dat is listed with the value of "other" while the server sends 3000 times 'a', so the
  // download succeeds and the check fails.
  run(";VERSION=1" + entry("/abs.dat", body) + entry("gone.dat", body) + entry("removed.dat", body) +
      entry("busy.dat", body) + entry("slow.dat", body) + entry("failing.dat", body) + entry("cut.dat", body) +
      entry("wrong.dat", "other") + entry("folder.dat", body) + entry("Linked/x.dat", body));

  // Every entry of the list is skipped, so the expected reasons follow the list one for one.
  const std::vector<std::pair<std::string, SkipReason>> expected = {
      {"/abs.dat", SkipReason::kUnsafePath},      {"gone.dat", SkipReason::kNotOnServer},
      {"removed.dat", SkipReason::kNotOnServer},  {"busy.dat", SkipReason::kServerRefused},
      {"slow.dat", SkipReason::kServerRefused},   {"failing.dat", SkipReason::kServerError},
      {"cut.dat", SkipReason::kNetwork},          {"wrong.dat", SkipReason::kCheckFailed},
      {"folder.dat", SkipReason::kCannotStore},   {"Linked/x.dat", SkipReason::kCannotStore},
  };
  // Ends the test on a difference in size, since the loop below indexes both lists.
  ASSERT_EQ(skippedFiles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(skippedFiles[i].path, expected[i].first);
    EXPECT_EQ(skippedFiles[i].reason, expected[i].second) << expected[i].first;
  }
  EXPECT_TRUE(RetryMayHelp(SkipReason::kNetwork));
  EXPECT_TRUE(RetryMayHelp(SkipReason::kServerError));
  EXPECT_TRUE(RetryMayHelp(SkipReason::kServerRefused));
  EXPECT_FALSE(RetryMayHelp(SkipReason::kNotOnServer));
  EXPECT_FALSE(RetryMayHelp(SkipReason::kCannotStore));
  // Seven of the ten entries, each asked for once: the unsafe path and the two that can't be
  // stored never reach the server.
  EXPECT_EQ(requested(), (std::vector<std::string>{"/game0/upgrade/gone.dat", "/game0/upgrade/removed.dat",
                                                   "/game0/upgrade/busy.dat", "/game0/upgrade/slow.dat",
                                                   "/game0/upgrade/failing.dat", "/game0/upgrade/cut.dat",
                                                   "/game0/upgrade/wrong.dat"}));
  EXPECT_TRUE(fs::is_directory(game.path() / "folder.dat"));
  // Preparing the write of Linked/x.dat made nothing on the far side of the link either.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace sorvel::engine
