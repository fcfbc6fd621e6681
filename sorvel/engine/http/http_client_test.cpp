/*
 * Runs the HTTP client against a local content server whose answers are scripted by rules, then
 * compares its results, the files on disk, the requests the server saw and the log, line by line.
 * A typical test writes a body, sets a rule, starts the transfer, waits for its result, and only
 * then reads the counters and files, because file downloads run on a worker thread. In the
 * expected log a URL appears as a number in order of first appearance, and that numbering begins
 * again after `ResetLog`. The stop flag and the last reported percent belong to the whole process,
 * so tests that touch them have to set or restore them themselves.
 */
#include "sorvel/engine/http/http_client.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvel/base/md5.hpp"
#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using http_test::Pattern;
using http_test::WaitFor;
using http_test::WaitForResult;

// Adds nothing of its own: the server, the temporary folder and the log helpers come from the
// support base. GoogleTest builds a new fixture object for each test, so files and rules aren't
// carried from one test to the next.
class HttpClientTest : public ::testing::Test, public http_test::Support {};

TEST_F(HttpClientTest, FileDownloadOutcomes) {
  const std::string body = Pattern(1000);
  // One row per way a file download can end. In "resume answered by 200" the 400 old bytes are
  // dropped and the new body breaks off after 300, so both the file and `downloaded` show 300, not
  // 700.
  const struct Case {
    const char* name;
    std::optional<std::string> existing;  // the target before the download
    nlohmann::json rule;
    DownloadResult result;
    // Empty means the target must not exist afterwards, which differs from an empty file: a
    // failure before the first byte leaves nothing behind.
    std::optional<std::string> file;  // the target after it; none when absent
    std::uint64_t downloaded, total;
    std::vector<std::string> log;  // what follows "start url=[1]"
    bool recorded = false;          // the existing bytes are known to be of the served file
  } cases[] = {
      {"fresh", std::nullopt, nullptr, DownloadResult::Done, body, 1000, 1000,
       {"[INFO] [HttpFileDownload] finished bytes=1000"}},
      // Answered with the whole file, a resume starts again from byte 0.
      {"resume answered by 200", std::string(400, 'x'), {{"range", "ignore"}, {"drop_after", 300}},
       DownloadResult::Failed, body.substr(0, 300), 300, 1000,
       {"[ERROR] [HttpFileDownload] incomplete download got=300 expected=1000"}, true},
      {"resume with an unknown total", body.substr(0, 400), {{"range", "star"}}, DownloadResult::Done, body, 1000,
       1000, {"[INFO] [HttpFileDownload] finished bytes=1000"}, true},
      {"416 with the whole file", body, nullptr, DownloadResult::Done, body, 1000, 1000,
       {"[INFO] [HttpFileDownload] HTTP 416, treat as complete bytes=1000"}, true},
      {"416 without a file", std::nullopt, {{"status", 416}}, DownloadResult::Failed, std::nullopt, 0, 0, {}},
      // A bare 416 (no Content-Range, ETag or date) says nothing of the
      // file: the partial's own record must give its size.
      {"bare 416, the record agrees", body, {{"status", 416}}, DownloadResult::Done, body, 1000, 1000,
       {"[INFO] [HttpFileDownload] HTTP 416, treat as complete bytes=1000"}, true},
      {"dropped mid-body", std::nullopt, {{"drop_after", 300}}, DownloadResult::Failed, body.substr(0, 300), 300,
       1000, {"[ERROR] [HttpFileDownload] incomplete download got=300 expected=1000"}},
      {"no length, connection closed", std::nullopt, {{"content_length", "omit"}}, DownloadResult::Done, body, 1000,
       1000, {"[INFO] [HttpFileDownload] finished bytes=1000"}},
      {"not found", body.substr(0, 10), {{"status", 404}}, DownloadResult::Failed, body.substr(0, 10), 10, 0,
       {"[ERROR] [HttpFileDownload] HTTP status=404 url=[1]"}, true},
      {"server error", std::nullopt, {{"status", 503}}, DownloadResult::Failed, std::nullopt, 0, 0,
       {"[ERROR] [HttpFileDownload] HTTP status=503 url=[1]"}},
      {"missing/folder", std::nullopt, nullptr, DownloadResult::Failed, std::nullopt, 0, 1000,
       {"[ERROR] [HttpFileDownload] open file failed: {target}"}},
      {"/dev/full", std::nullopt, nullptr, DownloadResult::Failed, std::nullopt, 0, 1000,
       {"[ERROR] [HttpFileDownload] WriteFile failed err=28", "[ERROR] [HttpFileDownload] failed bytes=0"}},
  };
  // The body is written once for the whole table. The rows differ only in the rule laid over this
  // URL and in what the target held before.
  server_->write("/game.zip", body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the target's name, which gives each case a file of its own.
    // "missing/folder" lies in a folder nobody creates, so opening it fails, and a leading slash
    // marks an absolute path outside the temporary folder.
    const std::filesystem::path target = c.name[0] == '/' ? c.name : dir_.path() / c.name;
    // On Linux a write to /dev/full fails with error 28, no space left, which is how a full disk
    // is produced here. Systems without that device skip the case.
    if (target == "/dev/full" && !std::filesystem::exists(target)) continue;
    if (c.existing) dir_.write(c.name, *c.existing);
    if (c.recorded) {
      // Without this record the client would treat the existing bytes as of unknown origin and ask
      // for the whole file. The ETag has to equal the one the server sends, which is the body's
      // MD5 in quotes.
      ASSERT_TRUE(SaveResumeRecord(target, {"\"" + base::Md5Hex(base::Md5Digest(body)) + "\"", "", 1000}));
    }
    // Set for every case, a null rule included, so that the previous case's rule doesn't stay in
    // force.
    ASSERT_TRUE(server_->set_rule("/game.zip", c.rule));
    ResetLog();
    HttpClient client(log());
    ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
    ASSERT_TRUE(WaitForResult(client));
    EXPECT_EQ(client.result.load(), c.result);
    // Bytes already on disk count too: a 416 on a whole file ends at 1000 though no body byte was
    // transferred, and a 404 leaves the count at the 10 bytes that were there.
    EXPECT_EQ(client.downloaded.load(), c.downloaded);
    // The total comes from the answer's headers, before the target is opened: "missing/folder"
    // expects 1000 here although no byte could be stored. After a 404 or 503 it stays 0, as the
    // size of an error page isn't the file's.
    EXPECT_EQ(client.total.load(), c.total);
    // The record stays only beside a file that is still partial.
    if (target != "/dev/full") {
      // With 300 of 1000 bytes on disk the record stays for the next resume. After Done, or when
      // no file was left, it has to be gone.
      EXPECT_EQ(std::filesystem::exists(ResumeRecordPath(target)),
                c.file && c.result != DownloadResult::Done && !c.file->empty());
    }
    if (c.file) {
      EXPECT_EQ(http_test::ReadFile(target), *c.file);
    } else if (target != "/dev/full") {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    auto expected = c.log;
    for (auto& line : expected) {
      // The temporary folder's path is known only at run time, so the table holds a placeholder,
      // whose 8 characters are replaced here.
      if (const auto at = line.find("{target}"); at != std::string::npos) line.replace(at, 8, target.string());
    }
    expected.insert(expected.begin(), "[INFO] [HttpFileDownload] start url=[1]");
    // The whole log is compared in order, so an extra line fails the case as well. "416 without a
    // file" expects the start line alone.
    EXPECT_EQ(Lines(), expected);
  }
}

TEST_F(HttpClientTest, ADroppedDownloadResumesToTheRightBytes) {
  const std::string body = Pattern(300000);
  server_->write("/game.zip", body);
  // The rule holds for one request: the first transfer breaks off after 100000 bytes, and the
  // second is served normally.
  ASSERT_TRUE(server_->set_rule("/game.zip", {{"drop_after", 100000}, {"times", 1}}));
  const auto target = dir_.path() / "game.zip";
  HttpClient client(log());
  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Failed);
  EXPECT_EQ(std::filesystem::file_size(target), 100000u);

  // The same client and target are used again, so the outcome and counters of the first run have
  // to be replaced, not added to. Nothing in this test writes a resume record; the one used now
  // was saved by the first download.
  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Done);
  // 100000 bytes come from the first transfer and 200000 from the second. Comparing the contents,
  // not just the size, catches a rest written at the wrong offset.
  EXPECT_EQ(http_test::ReadFile(target), body);
  EXPECT_EQ(client.Percent(), 100);

  // Each request carried the file download's headers, the second its range.
  const auto requests = server_->requests().value();
  ASSERT_EQ(requests.size(), 2u);
  // An ordered list of pairs: a header that is added, missing, renamed or moved fails the
  // comparison, since the content servers are to see exactly these.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Host", fmt::format("127.0.0.1:{}", server_->port())},
      {"User-Agent", kBrowserUserAgent},
      {"Accept", "*/*"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Accept-Encoding", "identity"},
      {"Cache-Control", "no-cache"},
      {"Connection", "keep-alive"},
  };
  EXPECT_EQ(requests[0].headers, sent);
  auto resumed = sent;
  // The range is open-ended and begins at the partial's size: bytes 0 to 99999 are on disk, so
  // byte 100000 is the first one needed.
  resumed.emplace_back("Range", "bytes=100000-");
  // If-Range makes the server send the rest only while its ETag is still this one, and the whole
  // file otherwise, so the two parts can't come from different versions.
  resumed.emplace_back("If-Range", "\"" + base::Md5Hex(base::Md5Digest(body)) + "\"");
  EXPECT_EQ(requests[1].headers, resumed);
}

// A partial file is continued only with the rest of the file it came from:
// its record names that file, and the server's answer must agree.
TEST_F(HttpClientTest, APartialIsResumedOnlyFromTheFileItCameFrom) {
  const std::string body = Pattern(1000);
  const std::string etag = "\"" + base::Md5Hex(base::Md5Digest(body)) + "\"";
  server_->write("/game.zip", body);
  // Each row pairs a record with a server answer. When the server honours If-Range, an old ETag
  // costs one request, because the answer is the whole file. When it ignores If-Range, the client
  // itself has to notice the mismatch, drop the bytes and ask again, which makes two requests
  // within one download.
  const struct Case {
    const char* name;
    std::optional<ResumeRecord> record;
    nlohmann::json rule;
    // A lone "|" is a request with neither header, that is, one for the whole file. As the first
    // entry it means the partial was given up before anything was asked.
    std::vector<std::string> ranges;  // "Range|If-Range" of each request, "" for none
    std::string restart;              // the log line that tells the bytes were dropped
    // The row "a 416 for another file" needs 1000 instead: a range that begins at byte 1000 of a
    // 1000-byte file can't be satisfied, so the server answers 416 by itself.
    std::size_t partial = 400;        // the partial's size
  } cases[] = {
      {"same file", ResumeRecord{etag, "", 1000}, nullptr, {"bytes=400-|" + etag}, ""},
      {"another ETag", ResumeRecord{"\"old\"", "", 1000}, nullptr, {"bytes=400-|\"old\""}, ""},
      {"another ETag, If-Range ignored", ResumeRecord{"\"old\"", "", 1000}, {{"if_range", "ignore"}},
       {"bytes=400-|\"old\"", "|"}, "partial file from another version, start over bytes=400"},
      {"another size, no validators", ResumeRecord{"", "", 1200},
       {{"etag", "absent"}, {"last_modified", "absent"}}, {"bytes=400-|", "|"},
       "partial file from another version, start over bytes=400"},
      {"a date only", ResumeRecord{"", "Thu, 01 Jan 1970 00:00:01 GMT", 1000}, nullptr,
       {"bytes=400-|Thu, 01 Jan 1970 00:00:01 GMT"}, ""},
      {"a new date, no ETag, If-Range ignored", ResumeRecord{"", "Thu, 01 Jan 1970 00:00:01 GMT", 1000},
       {{"etag", "absent"}, {"if_range", "ignore"}}, {"bytes=400-|Thu, 01 Jan 1970 00:00:01 GMT", "|"},
       "partial file from another version, start over bytes=400"},
      {"a 206 from another byte", ResumeRecord{etag, "", 1000}, {{"range_from", 0}}, {"bytes=400-|" + etag, "|"},
       "HTTP 206 from byte 0 for a resume at 400, start over"},
      {"a 416 for another file", ResumeRecord{"\"old\"", "", 1200}, {{"if_range", "ignore"}},
       {"bytes=1000-|\"old\"", "|"}, "HTTP 416 for another file (size 1000), start over bytes=1000", 1000},
      {"a bare 416 on a partial its record says is short", ResumeRecord{etag, "", 1000},
       {{"status", 416}, {"times", 1}}, {"bytes=400-|" + etag, "|"},
       "HTTP 416 without the file's size, the partial's record says 1000, start over bytes=400"},
      {"a bare 416 on a partial of no recorded size", ResumeRecord{etag, "", 0}, {{"status", 416}, {"times", 1}},
       {"bytes=400-|" + etag, "|"}, "HTTP 416 without the file's size, the partial's record says unknown, start over "
       "bytes=400"},
      {"no record", std::nullopt, nullptr, {"|"}, "partial file of unknown origin, start over bytes=400"},
      {"longer than recorded", ResumeRecord{etag, "", 300}, nullptr, {"|"},
       "partial file of unknown origin, start over bytes=400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir_.path() / (std::string(c.name) + ".zip");
    const bool same = std::string_view(c.name) == "same file";
    // Just one case holds true bytes of the served file. The others are filled with 'o', so a
    // client that kept any of them would fail the comparison with the body below.
    dir_.write(target.filename().string(), same ? body.substr(0, 400) : std::string(c.partial, 'o'));
    if (c.record) {
      ASSERT_TRUE(SaveResumeRecord(target, *c.record));
    }
    // Clears the previous case's rule and its list of requests, so that the ranges read below
    // belong to this case alone. The written file stays served.
    ASSERT_TRUE(server_->reset());
    if (!c.rule.is_null()) {
      ASSERT_TRUE(server_->set_rule("/game.zip", c.rule));
    }
    ResetLog();
    HttpClient client(log());
    ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
    ASSERT_TRUE(WaitForResult(client));
    EXPECT_EQ(client.result.load(), DownloadResult::Done);
    // Whatever the partial held and however the server answered, each case has to end with exactly
    // the served bytes; the rows differ only in how many requests that takes.
    EXPECT_EQ(http_test::ReadFile(target), body);
    EXPECT_FALSE(std::filesystem::exists(ResumeRecordPath(target)));
    std::vector<std::string> ranges;
    const auto requests = server_->requests().value();
    for (const auto& r : requests) {
      ranges.push_back(r.header("Range").value_or("") + "|" + r.header("If-Range").value_or(""));
    }
    // Order and number both matter: a resume that should have been accepted but was started over
    // shows up here as a second entry.
    EXPECT_EQ(ranges, c.ranges);
    const auto lines = Lines();
    // A count of exactly 1 also rules out a client that starts over twice for the same partial.
    EXPECT_EQ(std::ranges::count(lines, "[INFO] [HttpFileDownload] " + c.restart), c.restart.empty() ? 0 : 1);
  }
}

// A body longer than the whole file it claims to be part of fails the
// transfer, and the next one starts over rather than trust its bytes.
TEST_F(HttpClientTest, BytesPastTheTotalFailTheTransfer) {
  const std::string body = Pattern(1000);
  server_->write("/game.zip", body);
  const auto target = dir_.path() / "game.zip";
  dir_.write("game.zip", body.substr(0, 400));
  // The record matches the served file, so the first request is a valid resume at byte 400. The
  // failure can then come only from the 50 surplus bytes.
  ASSERT_TRUE(SaveResumeRecord(target, {"\"" + base::Md5Hex(base::Md5Digest(body)) + "\"", "", 1000}));
  ASSERT_TRUE(server_->set_rule("/game.zip", {{"extra_bytes", 50}, {"times", 1}}));
  HttpClient client(log());
  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Failed);
  // Only the beginning of the line is compared, which leaves the byte counts after it open.
  EXPECT_TRUE(std::ranges::any_of(Lines(), [](const std::string& l) {
    return l.starts_with("[ERROR] [HttpFileDownload] bytes past the total got>");
  }));
  // The 400 bytes that were there before go as well. Once an answer has contradicted its own
  // total, nothing in the file can be told to be right, and a record left behind would invite a
  // resume.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(ResumeRecordPath(target)));

  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Done);
  EXPECT_EQ(http_test::ReadFile(target), body);
  const auto requests = server_->requests().value();
  ASSERT_EQ(requests.size(), 2u);
  // With the file and its record gone there is nothing to resume, so the second request asks for
  // the whole file.
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
}

// A download into the game folder never reaches a file through a link that
// leads out of it: the target's own name, or a folder on the way.
TEST_F(HttpClientTest, ADownloadWithinAFolderFollowsNoLinkOutOfIt) {
  server_->write("/main.bin", "new program");
  const auto game = dir_.path() / "game";
  const auto outside = dir_.path() / "outside";
  dir_.write("outside/main.bin.download", "theirs");
  // This file serves only to have the game folder exist before links are placed in it.
  dir_.write("game/keep", "");
  std::filesystem::create_symlink(outside / "main.bin.download", game / "main.bin.download");
  // The second way out: the target's own name is an ordinary one, but a folder on its path is a
  // link. Both names in the loop lead to the same outside file.
  std::filesystem::create_directory_symlink(outside, game / "System");
  for (const auto* name : {"main.bin.download", "System/main.bin.download"}) {
    SCOPED_TRACE(name);
    HttpClient client(log());
    // The last argument names the folder the target has to stay in. With the default, an empty
    // path, links aren't checked in this way.
    ASSERT_TRUE(client.StartFileDownload(server_->url("/main.bin"), game / name, PlainHttp::kAllowed, game));
    ASSERT_TRUE(WaitForResult(client));
    EXPECT_EQ(client.result.load(), DownloadResult::Failed);
  }
  EXPECT_EQ(http_test::ReadFile(outside / "main.bin.download"), "theirs");
  // A single entry means that neither a new file nor a ".resume" record was created beside the
  // target through the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
  HttpClient client(log());
  // The counterpart: an ordinary target with the same folder limit succeeds, which shows that the
  // failures above come from the links and not from the limit itself.
  ASSERT_TRUE(client.StartFileDownload(server_->url("/main.bin"), game / "sub.bin", PlainHttp::kAllowed, game));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Done);
  EXPECT_EQ(http_test::ReadFile(game / "sub.bin"), "new program");
}

TEST_F(HttpClientTest, CancelEndsAStalledReadAtOnceAndKeepsThePartialFile) {
  server_->write("/game.zip", Pattern(100000));
  // The server sends 5000 bytes and then goes silent with the connection open, so the worker is
  // left waiting for data that doesn't come.
  ASSERT_TRUE(server_->set_rule("/game.zip", {{"stall_after", 5000}}));
  const auto target = dir_.path() / "game.zip";
  HttpClient client(log());
  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), target));
  // Waiting for the last byte before the stall makes sure that the cancel meets a blocked read and
  // not a transfer still moving.
  ASSERT_TRUE(WaitFor([&] { return client.downloaded.load() == 5000; }));
  const auto asked = std::chrono::steady_clock::now();
  client.Cancel();
  ASSERT_TRUE(WaitForResult(client));
  // A transfer checks its progress at least once a second, so staying below that shows that Cancel
  // wakes the worker instead of waiting for the next check.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(client.result.load(), DownloadResult::Cancelled);
  EXPECT_EQ(std::filesystem::file_size(target), 5000u);
  // 42 is libcurl's code for a transfer aborted by a callback. The read error is logged first, and
  // the outcome after it says that the abort was asked for.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpFileDownload] start url=[1]",
                                   "[ERROR] [HttpFileDownload] InternetReadFile failed err=42",
                                   "[INFO] [HttpFileDownload] cancelled bytes=5000"));
}

TEST_F(HttpClientTest, ASecondStartWaitsForTheFirstDownload) {
  const std::string slow = Pattern(30000);
  server_->write("/slow.zip", slow);
  server_->write("/next.zip", "next");
  // Slows the first body down so that the second start meets a download still running.
  ASSERT_TRUE(server_->set_rule("/slow.zip", {{"rate", 100000}}));
  HttpClient client(log());
  ASSERT_TRUE(client.StartFileDownload(server_->url("/slow.zip"), dir_.path() / "slow.zip"));
  // Called without waiting for the first result. The call itself has to block until the first
  // worker has ended, since the client owns one worker and one set of counters.
  ASSERT_TRUE(client.StartFileDownload(server_->url("/next.zip"), dir_.path() / "next.zip"));
  // The first worker had ended, with its whole file, before the second began.
  EXPECT_EQ(http_test::ReadFile(dir_.path() / "slow.zip"), slow);
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(http_test::ReadFile(dir_.path() / "next.zip"), "next");
  // The finish of the first download stands before the start of the second, so the two never ran
  // side by side on this client.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpFileDownload] start url=[1]",
                                   "[INFO] [HttpFileDownload] finished bytes=30000",
                                   "[INFO] [HttpFileDownload] start url=[2]",
                                   "[INFO] [HttpFileDownload] finished bytes=4"));
}

TEST_F(HttpClientTest, InMemoryCompleteness) {
  // Whether a body counts as complete depends on the declared length. With one, the byte count has
  // to match: 0 of 0 is complete, 3 of 10 is not. Without one, the end of the connection is the
  // only sign, so at least one byte is required.
  const struct Case {
    const char* name;
    nlohmann::json rule;
    bool complete;
    // What arrived stays readable even when the download reports failure: a body dropped after 100
    // bytes leaves those 100. The text of a 404 page isn't kept.
    std::string body;
    std::vector<std::string> log;  // what follows "start url=[1]"
  } cases[] = {
      {"no length", {{"body", "abc"}, {"content_length", "omit"}}, true, "abc",
       {"[INFO] [HttpDownload] finished bytes=3 OK"}},
      {"no length, no byte", {{"body", ""}, {"content_length", "omit"}}, false, "",
       {"[INFO] [HttpDownload] finished bytes=0 FAIL"}},
      {"length 0", {{"body", ""}}, true, "", {"[INFO] [HttpDownload] finished bytes=0 OK"}},
      {"short body", {{"body", "abc"}, {"content_length", 10}}, false, "abc",
       {"[INFO] [HttpDownload] finished bytes=3 FAIL"}},
      {"dropped", {{"body", std::string(5000, 'z')}, {"drop_after", 100}}, false, std::string(100, 'z'),
       {"[INFO] [HttpDownload] finished bytes=100 FAIL"}},
      {"not found", {{"status", 404}, {"body", "no"}}, false, "", {"[ERROR] [HttpDownload] HTTP status=404 url=[1]"}},
      // A body that couldn't be held is refused before a byte is read.
      {"declared past 2^31 - 1", {{"body", "abc"}, {"content_length", 2147483648LL}}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->set_rule("/text", c.rule));
    ResetLog();
    HttpClient client(log());
    EXPECT_EQ(client.HttpDownload(server_->url("/text")), c.complete);
    EXPECT_EQ(client.TakeBody(), c.body);
    // The size is a signed 32-bit number with a maximum of 2147483647. The last case declares
    // 2147483648, one more than it can hold, and ends with size 0.
    EXPECT_EQ(client.bodySize(), static_cast<std::int32_t>(c.body.size()));
    auto expected = c.log;
    expected.insert(expected.begin(), "[INFO] [HttpDownload] start url=[1]");
    EXPECT_EQ(Lines(), expected);
  }
}

TEST_F(HttpClientTest, InMemoryDownloadSendsItsHeadersAndSavesItsBody) {
  // The server puts its own base URL in place of {{BASE}}, which is why the expected text is built
  // at run time.
  server_->write("/Config.ini", "[Launcher]\nName={{BASE}}\n");
  HttpClient client(log());
  ASSERT_TRUE(client.HttpDownload(server_->url("/Config.ini")));
  // No growth means that the block had room for the whole body from the start, so nothing was
  // copied to a larger one on the way.
  EXPECT_EQ(client.bodyGrowths(), 0);
  const std::string expected = "[Launcher]\nName=" + server_->base() + "\n";
  EXPECT_EQ(client.TakeBody(), expected);
  // Works after TakeBody because that returns a copy and leaves the body with the client.
  ASSERT_TRUE(client.SaveBody(dir_.path() / "Config.ini"));
  EXPECT_EQ(http_test::ReadFile(dir_.path() / "Config.ini"), expected);
  // A missing parent folder isn't created; the save just reports false.
  EXPECT_FALSE(client.SaveBody(dir_.path() / "missing" / "Config.ini"));

  const auto requests = server_->requests().value();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Host", fmt::format("127.0.0.1:{}", server_->port())},
      {"User-Agent", kBrowserUserAgent},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
      {"Accept-Encoding", "identity"},
      {"Connection", "keep-alive"},
  };
  // Unlike a file download, a text is asked for with a page's Accept list and without
  // Cache-Control.
  EXPECT_EQ(requests[0].headers, sent);
}

TEST_F(HttpClientTest, ProgressReportsMultiplesOfFiveOnceAcrossClients) {
  server_->write("/big", Pattern(200000));
  server_->write("/small", "abc");
  // The value is shared by the whole process, so a test that ran earlier may have left it at 100,
  // which would silence every report here.
  LastReportedPercent().store(0);
  std::vector<int> seen;
  HttpClient first(log());
  // Small reads give many progress steps: 200000 bytes at 1024 each take at least 196 reads, about
  // half a percent apiece.
  first.chunkSize = 1024;
  first.progressCallback = [&](int p) { seen.push_back(p); };
  ASSERT_TRUE(first.HttpDownload(server_->url("/big")));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i] % 5, 0) << seen[i];
    if (i > 0) {
      // Strictly rising means that no percent is told twice, although several reads fall within
      // the same one. Steps may be skipped; only the final 100 is required.
      EXPECT_GT(seen[i], seen[i - 1]);
    }
  }
  // The last percent is the process's: another client's 100 is not told again.
  std::vector<int> second_seen;
  HttpClient second(log());
  second.progressCallback = [&](int p) { second_seen.push_back(p); };
  ASSERT_TRUE(second.HttpDownload(server_->url("/small")));
  EXPECT_TRUE(second_seen.empty());
  // With the shared value back at 0 the same 3-byte download does report, and goes straight to 100
  // because its first read already holds the whole body.
  LastReportedPercent().store(0);
  ASSERT_TRUE(second.HttpDownload(server_->url("/small")));
  EXPECT_THAT(second_seen, ElementsAre(100));
}

TEST_F(HttpClientTest, RedirectChainsEndAtTheFinalUrl) {
  server_->write("/files/Game Client.zip", "archive");
  ASSERT_TRUE(server_->set_rule("/get", {{"redirect", "/mirror/get"}}));
  // A relative target is resolved against the redirecting URL: "../files/" seen from /mirror/get
  // becomes /files/. The two hops also use different statuses, the server's default and 301.
  ASSERT_TRUE(server_->set_rule("/mirror/get", {{"redirect", "../files/Game%20Client.zip?t=1#part"}, {"status", 301}}));

  HttpClient client(log());
  ASSERT_TRUE(client.HttpDownload(server_->url("/get")));
  EXPECT_EQ(client.TakeBody(), "archive");

  ASSERT_TRUE(client.StartFileDownload(server_->url("/get"), dir_.path() / "file"));
  ASSERT_TRUE(WaitForResult(client));
  EXPECT_EQ(client.result.load(), DownloadResult::Done);
  EXPECT_EQ(http_test::ReadFile(dir_.path() / "file"), "archive");

  std::string final_url;
  std::u16string name;
  ASSERT_TRUE(HttpClient::HttpResolve(server_->url("/get"), final_url, name, log()));
  // The final URL keeps its escapes, query and fragment, while the file name is taken from the
  // path alone and decoded, so "%20" becomes a blank.
  EXPECT_EQ(final_url, server_->url("/files/Game%20Client.zip?t=1#part"));
  EXPECT_EQ(name, u"Game Client.zip");
  EXPECT_EQ(Lines().back(), "[INFO] [HttpResolve] final_url=[2]");

  // A resolve reads no body, and sends its own headers.
  const auto requests = server_->requests().value();
  // Three operations, each with three hops: /get, /mirror/get and the file. Index 8 is therefore
  // the last hop of the resolve.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[8].header("Connection"), "close");
  EXPECT_EQ(requests[8].header("Accept"), "*/*");
}

TEST_F(HttpClientTest, ResolveNamesAndRefusals) {
  server_->write("/dl/a b.zip", "x");
  ASSERT_TRUE(server_->set_rule("/dl/", {{"body", "index"}}));
  ASSERT_TRUE(server_->set_rule("/gone", {{"status", 404}}));
  std::string final_url;
  std::u16string name;
  ASSERT_TRUE(HttpClient::HttpResolve(server_->url("/dl/a%20b.zip?x#y"), final_url, name, log()));
  EXPECT_EQ(name, u"a b.zip");
  // The path ends in a slash and so gives no name of its own; the fixed name Client.zip stands in,
  // and the resolve still succeeds.
  ASSERT_TRUE(HttpClient::HttpResolve(server_->url("/dl/"), final_url, name, log()));
  EXPECT_EQ(name, u"Client.zip");
  EXPECT_FALSE(HttpClient::HttpResolve(server_->url("/gone"), final_url, name, log()));
  // Both outputs still held values from the call before. A failed resolve empties them, so a
  // caller can't go on with an old link.
  EXPECT_EQ(final_url, "");
  EXPECT_EQ(name, u"");
  EXPECT_EQ(Lines().back(), "[ERROR] [HttpResolve] status=404 url=[3]");
  EXPECT_FALSE(HttpClient::HttpResolve("", final_url, name, log()));
}

TEST_F(HttpClientTest, HttpsThatCannotOpenIsRetriedOnceOverHttp) {
  server_->write("/Config.ini", "ini");
  // Speaks https to the port of a plain http server. The TLS handshake fails, libcurl's error 35,
  // while the retry over http on the same port finds a server that answers.
  const std::string https = "https://127.0.0.1:" + std::to_string(server_->port()) + "/Config.ini";
  HttpClient client(log());
  ASSERT_TRUE(client.HttpDownload(https));
  EXPECT_EQ(client.TakeBody(), "ini");
  // The log's URL runs to the blank, so it takes the ';' along.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpDownload] start url=[1]",
                                   "[ERROR] [HttpDownload] InternetOpenUrl failed err=35 url=[2] retry http",
                                   "[INFO] [HttpDownload] finished bytes=3 OK"));

  ResetLog();
  HttpClient files(log());
  ASSERT_TRUE(files.StartFileDownload(https, dir_.path() / "Config.ini"));
  ASSERT_TRUE(WaitForResult(files));
  EXPECT_EQ(files.result.load(), DownloadResult::Done);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpFileDownload] start url=[1]",
                                   "[ERROR] [HttpFileDownload] InternetOpenUrl failed err=35 url=[2] retry http",
                                   "[INFO] [HttpFileDownload] finished bytes=3"));
  // One request per client: the failed handshakes never became HTTP requests, and each retry was
  // made once.
  EXPECT_EQ(server_->requests()->size(), 2u);
}

TEST_F(HttpClientTest, HttpsThatCannotOpenIsNotRetriedWhenPlainHttpIsRefused) {
  server_->write("/Launcher", "a program");
  const std::string https = "https://127.0.0.1:" + std::to_string(server_->port()) + "/Launcher";
  HttpClient client(log());
  EXPECT_FALSE(client.HttpDownload(https, PlainHttp::kRefused));
  EXPECT_EQ(client.TakeBody(), "");
  HttpClient files(log());
  // The start still returns true, since it only tells that the worker was launched. The refusal
  // shows up later in `result`.
  ASSERT_TRUE(files.StartFileDownload(https, dir_.path() / "Launcher", PlainHttp::kRefused));
  ASSERT_TRUE(WaitForResult(files));
  EXPECT_EQ(files.result.load(), DownloadResult::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Launcher"));
  // The lines lack "retry http", and all of them carry the same URL number because no second URL
  // was tried.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpDownload] start url=[1]",
                                   "[ERROR] [HttpDownload] InternetOpenUrl failed err=35 url=[1]",
                                   "[INFO] [HttpFileDownload] start url=[1]",
                                   "[ERROR] [HttpFileDownload] InternetOpenUrl failed err=35 url=[1]"));
  // The server saw no request at all, so the program wasn't asked for over plain http even once.
  EXPECT_TRUE(server_->requests()->empty());
}

TEST_F(HttpClientTest, PlainHttpAndRefusedCertificatesAreNotRetried) {
  // The URL is http already, so there is nothing to fall back to. Error 7 is libcurl's code for a
  // failed connection.
  const std::string closed = "http://127.0.0.1:" + std::to_string(http_test::ClosedPort()) + "/x";
  HttpClient client(log());
  EXPECT_FALSE(client.HttpDownload(closed));
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpDownload] start url=[1]",
                                   "[ERROR] [HttpDownload] InternetOpenUrl failed err=7 url=[1]"));

  // A real TLS server whose certificate the client doesn't accept, error 60 in libcurl. Plain http
  // is allowed by default in these calls, yet there is no retry: unlike the failed handshake of
  // error 35, a refused certificate ends the attempt.
  auto tls = sorvel::testing::ContentServer::start({.https = true});
  ASSERT_TRUE(tls) << tls.error().chain_text();
  ResetLog();
  HttpClient second(log());
  EXPECT_FALSE(second.HttpDownload((*tls)->url("/x")));
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpDownload] start url=[1]",
                                   "[ERROR] [HttpDownload] InternetOpenUrl failed err=60 url=[1]"));
  ResetLog();
  HttpClient third(log());
  ASSERT_TRUE(third.StartFileDownload((*tls)->url("/x"), dir_.path() / "x"));
  ASSERT_TRUE(WaitForResult(third));
  EXPECT_EQ(third.result.load(), DownloadResult::Failed);
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [HttpFileDownload] start url=[1]",
                                   "[ERROR] [HttpFileDownload] InternetOpenUrl failed err=60 url=[1]"));
  std::string final_url;
  std::u16string name;
  EXPECT_FALSE(HttpClient::HttpResolve((*tls)->url("/x"), final_url, name, log()));
}

TEST_F(HttpClientTest, StartRefusesAnEmptyUrlOrPath) {
  HttpClient client(log());
  EXPECT_FALSE(client.StartFileDownload("", dir_.path() / "x"));
  EXPECT_FALSE(client.StartFileDownload(server_->url("/x"), ""));
  // The result is still the initial Pending and the log is empty: the arguments are checked before
  // a worker is started or a line is written. Waiting for a result after such a refusal would be
  // pointless.
  EXPECT_EQ(client.result.load(), DownloadResult::Pending);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(HttpClientTest, TheLauncherStopEndsATransfer) {
  server_->write("/game.zip", Pattern(100000));
  ASSERT_TRUE(server_->set_rule("/game.zip", {{"stall_after", 100}}));
  HttpClient client(log());
  ASSERT_TRUE(client.StartFileDownload(server_->url("/game.zip"), dir_.path() / "game.zip"));
  // Makes sure that the stop reaches a transfer in mid-body and not one still connecting.
  ASSERT_TRUE(WaitFor([&] { return client.downloaded.load() == 100; }));
  StopAllTransfers();
  ASSERT_TRUE(WaitForResult(client));
  // A stop of the whole launcher counts as Failed; Cancelled is kept for a download whose own
  // client was told to cancel.
  EXPECT_EQ(client.result.load(), DownloadResult::Failed);
  // The stop stays in force after the running transfer has ended, so one started later fails too.
  EXPECT_FALSE(client.HttpDownload(server_->url("/game.zip")));
  // Stopping affects every client in the process, so it has to be undone here or the transfers of
  // later tests would end early.
  ResumeTransfers();
  EXPECT_THAT(Lines(), ::testing::Contains("[ERROR] [HttpFileDownload] failed bytes=100"));
}

TEST(Percent, FollowsTheCounters) {
  // An unknown total gives 0 instead of a division by zero. The percent is rounded down, so 199 of
  // 200, 99.5, shows 99 and 100 appears only when everything is there; 300 of 200 is capped at
  // 100.
  const struct {
    std::uint64_t downloaded, total;
    int percent;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {50, 200, 25}, {199, 200, 99}, {200, 200, 100}, {300, 200, 100}};
  // No server is needed, so this test does without the fixture. The client keeps a reference to
  // the log, which is why the log is declared first and destroyed after it.
  base::testing::TempDir dir;
  base::LauncherLog log(dir.folder(), quillet::base::system_clock());
  HttpClient client(log);
  for (const auto& c : cases) {
    // The counters are public atomics and are set directly, with no download behind them.
    client.downloaded.store(c.downloaded);
    client.total.store(c.total);
    EXPECT_EQ(client.Percent(), c.percent) << c.downloaded << "/" << c.total;
  }
}

}  // namespace
}  // namespace sorvel::engine
