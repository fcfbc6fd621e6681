#include "sorvel/base/launcher_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sorvel/base/testing/temp_dir.hpp"

namespace sorvel::base {
namespace {

using testing::read_text;
using testing::TempDir;

// Splits at "\r\n" and keeps the terminator on each line, so that kLine can check it too: "a\r\nb"
// gives "a\r\n" and "b". A lone "\n" doesn't split, and stays inside its line for the format check
// to reject.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // a torn line: fails the format check
      break;
    }
    lines.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

// Only the final "\r\n" may hold a line break, since the message part excludes both characters.
// The tag part stops at the first ']', so tags used with this pattern can't contain one.
const std::regex kLine(R"(^\d+-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|ERROR)\] \[[^\]]*\] [^\r\n]*\r\n$)");

// The order of the members matters: `log` is built from `dir` and keeps a reference to `clock`, so
// both must come before it and outlive it.
struct LogTest : ::testing::Test {
  TempDir dir;
  quillet::base::ManualClock clock;
  LauncherLog log{dir.folder(), clock};
  std::string text() const { return read_text(dir / "download.log"); }
  std::string mask(std::string_view message) {
    auto lock = log.Lock();
    return log.MaskUrls(lock, message);
  }
};

TEST_F(LogTest, UrlsBecomeTheirNumbersForThisRun) {
  struct Case {
    std::string message;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"get http://a.test/x and http://a.test/x", "get [1] and [1]"},
      {"http://a.test/x https://b.test/y", "[1] [2]"},
      {"HTTP://A.TEST/x http://a.test/x", "[1] [2]"},  // stored as written
      {"HtTpS://a.test/", "[1]"},
      {"url=http://a.test/中文 next", "url=[1] next"},  // UTF-8 doesn't end a URL
      {"\"http://a.test\"", "\"[1]\""},
      {"'http://a.test'", "'[1]'"},
      {"<http://a.test>", "<[1]>"},
      {"(http://a.test)", "([1])"},
      {"[http://a.test]", "[[1]]"},
      {"http://a.test\tx", "[1]\tx"},
      {"http://a.test\x01x", "[1]\x01x"},
      {"at end http://", "at end [1]"},
      {"http:/x ftp://x https:/ http:", "http:/x ftp://x https:/ http:"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Numbers belong to one log object, so each case gets its own and starts at [1] again.
    LauncherLog fresh(dir.folder(), clock);
    fresh.OpenLog();
    // Taken after OpenLog, because that call empties the URL list this mutex guards and the mutex
    // isn't recursive.
    auto lock = fresh.Lock();
    EXPECT_EQ(fresh.MaskUrls(lock, c.message), c.masked) << c.message;
  }
}

TEST_F(LogTest, LinesHaveTheFormatWithTheBannerFirst) {
  log.Write("INFO", "Early", "before open http://a.test/");  // dropped, and not numbered
  EXPECT_FALSE(std::filesystem::exists(dir / "download.log"));

  log.OpenLog();
  log.OpenLog();  // once per process
  log.Write("INFO", "Startup", "config=http://c.test/Config.ini");
  log.Write("ERROR", "HttpDownload", "");
  const auto lines = lines_of(text());
  // One banner and two messages: neither the early write nor the second OpenLog may add a line.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_TRUE(lines[0].ends_with(" [INFO] [Log] ========== launcher session start ==========\r\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [INFO] [Startup] config=[1]\r\n")) << lines[1];
  // An empty message still leaves the space that follows the tag.
  EXPECT_TRUE(lines[2].ends_with(" [ERROR] [HttpDownload] \r\n")) << lines[2];
  // The timestamp is 19 characters, 10 of date, a space and 8 of time. It can be compared exactly
  // because nothing here moves the clock.
  EXPECT_EQ(lines[0].substr(0, 19), log.LogTimestamp());
}

TEST_F(LogTest, ControlCharactersAreEscapedSoTextCantForgeALine) {
  log.OpenLog();
  using namespace std::string_literals;
  struct Case {
    std::string tag;
    std::string message;
    std::string written;  // what follows the level
  };
  // The `s` suffix keeps the bytes after an embedded NUL. Literals are split after escapes such as
  // "\xFF" because a following 'b' or 'c' would be read as another hexadecimal digit. Each byte of
  // an invalid sequence is escaped by itself, and the last case shows that valid text, including
  // U+00A0 and U+200F, passes unchanged.
  const std::vector<Case> cases = {
      {"FileCheck", "missing file=a\r\n2026-01-01 00:00:00 [INFO] [Log] forged",
       "[FileCheck] missing file=a\\r\\n2026-01-01 00:00:00 [INFO] [Log] forged"},
      {"FileCheck", "file=a\0b\x1b[2J\x7f\tc"s, "[FileCheck] file=a\\x00b\\x1B[2J\\x7F\\tc"},
      {"T\nag", "http://a.test/x\ny", "[T\\nag] [1]\\ny"},  // the URL ends at the break, as before
      {"Text", "中文 and \\ stay", "[Text] 中文 and \\ stay"},
      // C1 controls (U+009B acts as ESC [), separators and bidi controls.
      {"Text", "a\u009B2Jb\u0085c\u2028d\u2029e", "[Text] a\\u009B2Jb\\u0085c\\u2028d\\u2029e"},
      {"Text", "exe\u202Etxt.\u2066x\u2069\u202A\u202D", "[Text] exe\\u202Etxt.\\u2066x\\u2069\\u202A\\u202D"},
      // Bytes that are not UTF-8: lone, cut short, overlong, a surrogate.
      {"Text", "a\xFF" "b\xC3\xE4\xB8" "c\xC0\xAF\xED\xA0\x80",
       "[Text] a\\xFFb\\xC3\\xE4\\xB8c\\xC0\\xAF\\xED\\xA0\\x80"},
      {"Text", "é ü ← 😀 \u00A0 \u200F stay", "[Text] é ü ← 😀 \u00A0 \u200F stay"},
  };
  for (const auto& c : cases) log.Write("INFO", c.tag, c.message);
  const auto lines = lines_of(text());
  // The extra line is the banner. A line break that got through unescaped would raise the count,
  // so a forged line fails here before any text is compared.
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i + 1], kLine)) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(" [INFO] " + cases[i].written + "\r\n")) << lines[i + 1];
  }
}

TEST_F(LogTest, ThreadsWriteWholeLinesAndAUrlKeepsItsNumber) {
  log.OpenLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // The inner block ends the life of the jthreads, which joins them; the file is read only after
    // every writer has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kLines; ++i) {
          // Shifting by the thread's index makes different threads meet the same five URLs in
          // different orders, for example u=0 at t=0, i=0 and at t=2, i=3.
          const int u = (t + i) % 5;
          // `u` is written once in clear and once inside the URL, so a masked line still tells
          // which URL its number replaced.
          log.Write(i % 2 ? "INFO" : "ERROR", "FileCheck",
                    fmt::format("u={} http://cdn.test/file{}.bin thread={} line={}", u, u, t, i));
        }
      });
    }
  }
  const auto lines = lines_of(text());
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  const std::regex masked(R"(u=(\d) \[(\d+)\] thread=\d line=\d+\r\n$)");
  std::map<std::string, std::string> number_of;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, masked)) << lines[i];
    // The first line seen for a `u` sets the expected number; emplace leaves it alone afterwards,
    // and each later line is compared with it.
    const auto [it, inserted] = number_of.emplace(m[1], m[2]);
    EXPECT_EQ(it->second, m[2].str()) << lines[i];
  }
  ASSERT_EQ(number_of.size(), 5u);
  std::set<std::string> numbers;
  for (const auto& [u, n] : number_of) numbers.insert(n);
  // Which URL gets which number depends on thread timing, so only the set is fixed: five URLs use
  // 1 to 5 with no gap or repeat.
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(LogTest, ADeletedFileIsRecreatedAndAnUnwritableOneDropsLinesQuietly) {
  log.OpenLog();
  std::filesystem::remove(dir / "download.log");
  log.Write("INFO", "Update", "after delete");
  const auto lines = lines_of(text());
  // Just the new line: recreating the file doesn't bring the banner back.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[Update] after delete\r\n"));

  // A folder that isn't there, and a log path that is a folder.
  LauncherLog missing(dir.folder() + "missing/", clock);
  missing.OpenLog();
  missing.Write("ERROR", "Update", "lost");
  // The log doesn't create its folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // A directory in the file's place can't be opened for writing, and must still be there
  // afterwards.
  std::filesystem::create_directories(dir.path() / "blocked" / "download.log");
  LauncherLog blocked(dir.folder() + "blocked/", clock);
  blocked.OpenLog();
  blocked.Write("ERROR", "Update", "lost");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blocked" / "download.log"));
}

TEST(ProcessLog, LivesBesideTheProgramAndIsSilentUntilOpened) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink adds no terminating NUL, so the length has to come from `n`.
  const std::filesystem::path exe(std::string(buf, static_cast<std::size_t>(n)));
  EXPECT_EQ(LauncherLog::Process().path(), (exe.parent_path() / "download.log").string());
  LogInfo("Test", "not opened, so not written");
  // Holds only as long as nothing else in this test program opens the process's log.
  EXPECT_FALSE(LauncherLog::Process().is_open());
}

}  // namespace
}  // namespace sorvel::base
