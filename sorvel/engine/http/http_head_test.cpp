/*
 * Runs the HEAD functions against a local test server whose rules change its answers, and the two
 * MD5 helpers on fixed inputs. The HEAD tests check three things together: the returned values,
 * the log lines and the requests that reached the server. The digest
 * 900150983cd24fb0d6963f7d28e17f72 that recurs is the MD5 of "abc", the content of the served
 * files.
 */
#include "sorvel/engine/http/http_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using ::testing::ElementsAre;
using Time = std::chrono::system_clock::time_point;

// Support supplies server_, log() and Lines(). The EtagAsMd5 and FileMd5 tests need none of them
// and use plain TEST.
class HttpHeadTest : public ::testing::Test, public http_test::Support {};

TEST(EtagAsMd5, AcceptsOnlyAWholeMd5) {
  // The "g" case has the right length and fails only on the digit check; the other rejected ones
  // fail on length, such as the W/ prefix, which makes 34 characters.
  const struct {
    const char* raw;
    const char* md5;
  } cases[] = {
      {"\"900150983CD24FB0D6963F7D28E17F72\"", "900150983cd24fb0d6963f7d28e17f72"},
      {"900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72"},
      {" \"9001509 83cd24fb0d6963f7d28e17f72\"\t", "900150983cd24fb0d6963f7d28e17f72"},
      {"\"900150983cd24fb0d6963f7d28e17f72-2\"", ""},  // a multi-part upload's
      {"\"900150983cd24fb0d6963f7d28e17f7\"", ""},     // 31 digits
      {"\"900150983cd24fb0d6963f7d28e17f72a\"", ""},
      {"W/\"900150983cd24fb0d6963f7d28e17f72\"", ""},
      {"\"g00150983cd24fb0d6963f7d28e17f72\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EtagAsMd5(c.raw), c.md5) << c.raw;
}

TEST_F(HttpHeadTest, GivesTheFileTimeAndItsMd5) {
  const auto file = server_->write("/launcher/Sorvel", "abc");
  // The second entry is the modification time, which the server reports as Last-Modified. It is in
  // whole seconds because an HTTP date holds no fractions.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Time modified{};
  std::string etag;
  ASSERT_TRUE(HttpHead(server_->url("/launcher/Sorvel"), &modified, &etag, "SelfUpdate", log()));
  EXPECT_EQ(modified, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(etag, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(Lines().empty());
  const auto requests = server_->requests().value();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].header("User-Agent"), "Launcher-SelfUpdate");
}

TEST_F(HttpHeadTest, AnswersWithoutTimeOrMd5) {
  server_->write("/f", "abc");
  ASSERT_TRUE(server_->set_rule("/f", {{"last_modified", "absent"}, {"etag", "upper"}}));
  Time modified{};
  // The old value must be replaced even though the call returns false for the missing time.
  std::string etag = "old";
  EXPECT_FALSE(HttpHead(server_->url("/f"), &modified, &etag, "SelfUpdate", log()));
  EXPECT_EQ(etag, "900150983cd24fb0d6963f7d28e17f72");
  // Without the time asked for, the answer alone is enough.
  EXPECT_TRUE(HttpHead(server_->url("/f"), nullptr, nullptr, "SelfUpdate", log()));

  // A new rule replaces the earlier one: Last-Modified is back, so this call succeeds although the
  // ETag is no plain MD5.
  ASSERT_TRUE(server_->set_rule("/f", {{"etag", "multipart"}}));
  EXPECT_TRUE(HttpHead(server_->url("/f"), &modified, &etag, "SelfUpdate", log()));
  EXPECT_EQ(etag, "");
  ASSERT_TRUE(server_->set_rule("/f", {{"etag", "absent"}}));
  etag = "kept";
  EXPECT_TRUE(HttpHead(server_->url("/f"), &modified, &etag, "SelfUpdate", log()));
  EXPECT_EQ(etag, "kept");

  ASSERT_TRUE(server_->set_rule("/f", {{"status", 404}}));
  EXPECT_FALSE(HttpHead(server_->url("/f"), &modified, &etag, "SelfUpdate", log()));
  // Port 99999 is above 65535, so curl refuses the URL and no request is sent. The err=4 below is
  // curl's code for a bad port number.
  EXPECT_FALSE(HttpHead("http://h:99999/f", &modified, &etag, "SelfUpdate", log()));
  // Six calls leave three lines, as the successful ones log nothing. URLs appear as numbers: [1]
  // is the server's, [2] the one that could not be parsed.
  EXPECT_THAT(Lines(), ElementsAre("[INFO] [SelfUpdate] HEAD ok but no Last-Modified url=[1]",
                                   "[ERROR] [SelfUpdate] HEAD status=404 url=[1]",
                                   "[ERROR] [SelfUpdate] InternetCrackUrl failed url=[2] err=4"));
}

TEST_F(HttpHeadTest, HttpsFallsBackToHttpOnce) {
  server_->write("/f", "abc");
  const std::string port = std::to_string(server_->port());
  std::string etag;
  // The server speaks plain HTTP on this port, so the TLS attempt fails before any request is
  // recorded, and only the retry is counted.
  ASSERT_TRUE(HttpHeadWithFallback("https://127.0.0.1:" + port + "/f", nullptr, &etag, "SelfUpdate", log()));
  EXPECT_EQ(etag, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(server_->requests()->size(), 1u);

  ASSERT_TRUE(server_->set_rule("/f", {{"status", 500}}));
  EXPECT_FALSE(HttpHeadWithFallback(server_->url("/f"), nullptr, &etag, "SelfUpdate", log()));
  // The upper-case scheme must be recognised as https too, or there would be no retry and the
  // total below would be 2. That total includes the request from the first half of the test.
  EXPECT_FALSE(HttpHeadWithFallback("HTTPS://127.0.0.1:" + port + "/f", nullptr, &etag, "SelfUpdate", log()));
  // One request for the http URL, one (the retry) for the https one.
  EXPECT_EQ(server_->requests()->size(), 3u);
}

TEST(FileMd5, DigestsFilesUpToTheLimit) {
  base::testing::TempDir dir;
  std::string md5 = "stale";
  EXPECT_TRUE(FileMd5(dir.write("abc", "abc"), md5));
  EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72");
  // With size 0 the read loop never runs, and the result is the MD5 of no bytes, not a failure.
  EXPECT_TRUE(FileMd5(dir.write("empty", ""), md5));
  EXPECT_EQ(md5, "d41d8cd98f00b204e9800998ecf8427e");
  // A failed call must clear the digest left by the call before it, so that it can't pass for this
  // file's.
  EXPECT_FALSE(FileMd5(dir / "missing", md5));
  EXPECT_EQ(md5, "");

  // Sparse files: the limit itself is digested, one byte more is refused.
  const auto sparse = dir / "sparse";
  // truncate extends the empty file to 209715200 bytes that read as zeros, which takes FileMd5
  // through 200 full pieces with hardly any disk space used.
  ASSERT_EQ(truncate(dir.write("sparse", "").c_str(), static_cast<off_t>(kFileMd5Limit)), 0);
  EXPECT_TRUE(FileMd5(sparse, md5));
  EXPECT_EQ(md5.size(), 32u);
  ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(kFileMd5Limit + 1)), 0);
  EXPECT_FALSE(FileMd5(sparse, md5));
  EXPECT_EQ(md5, "");
}

}  // namespace
}  // namespace sorvel::engine
