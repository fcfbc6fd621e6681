/*
 * Checks the cache name taken from a URL, then downloads from a test server and looks at what is
 * left on disk, in the server's request list and in the log. The fixture builds on
 * http_test::Support, with the cache path under soft/ in the test's own folder. A download must
 * leave either the complete target or neither it nor its ".download" file.
 */
#include "sorvel/engine/video/bg_video_cache.hpp"

#include <gtest/gtest.h>

#include <future>

#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

TEST(BgVideoCacheName, TakesAKnownExtensionOfTheLastSegment) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://c.test/v/Intro.WMV?x=1", "bg.wmv"},
      {"http://c.test/v/zone1.mp4", "bg.mp4"},
      {"http://c.test/v/a.MOV#t=3", "bg.mov"},
      {"http://c.test/v/clip.avi", "bg.avi"},
      {"http://c.test/v/clip.asf", "bg.asf"},
      {"http://c.test/v/intro", "bg.mp4"},      // no extension
      {"http://c.test/v/intro.mkv", "bg.mp4"},  // not one of the five
      {"http://c.test/v/a.x", "bg.mp4"},        // 3 characters
      {"http://c.test/v/x.wmv?next=/y/z", "bg.mp4"},  // the query's '/' starts the last segment
      {"http://c.test/v/x.mp4?next=/y/z.wmv", "bg.wmv"},
      {"", "bg.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(BgVideoCacheName(c.url), c.name) << c.url;
}

class BgVideoCacheTest : public ::testing::Test, public http_test::Support {
 protected:
  std::string cache = dir_.folder() + "soft/bg.mp4";
  // Counts this one path only, which tells a second download from a cache hit.
  int VideoRequests() {
    int n = 0;
    const auto requests = server_->requests().value();
    for (const auto& r : requests) n += r.path == "/video/zone1.mp4" ? 1 : 0;
    return n;
  }
};

TEST_F(BgVideoCacheTest, DownloadsOnceAndKeepsAnEmptyCacheFromCounting) {
  server_->write("/video/zone1.mp4", http_test::Pattern(300'000));
  dir_.write("soft/bg.mp4", "");  // an earlier run that got nothing
  EXPECT_TRUE(EnsureCachedFile(cache, server_->url("/video/zone1.mp4"), nullptr, log()));
  EXPECT_EQ(http_test::ReadFile(cache), http_test::Pattern(300'000));
  // The cache now holds 300,000 bytes, so this call must succeed without a request: the count
  // stays 1.
  EXPECT_TRUE(EnsureCachedFile(cache, server_->url("/video/zone1.mp4"), nullptr, log()));
  EXPECT_EQ(VideoRequests(), 1);
  const auto request = server_->requests().value().at(0);
  EXPECT_EQ(request.header("User-Agent"), "Sorvel-BgVideo");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[INFO] [VideoBg] download once", "[INFO] [VideoBg] use local cache"}));
}

TEST_F(BgVideoCacheTest, AFailedDownloadLeavesNoFile) {
  EXPECT_FALSE(EnsureCachedFile(cache, server_->url("/video/missing.mp4"), nullptr, log()));  // 404
  // Cut at 1000 of 100,000 bytes, this transfer fails midway, unlike the 404 above.
  ASSERT_TRUE(server_->set_rule("/video/zone1.mp4", {{"drop_after", 1000}}));
  server_->write("/video/zone1.mp4", http_test::Pattern(100'000));
  EXPECT_FALSE(DownloadBgVideo(cache, server_->url("/video/zone1.mp4"), nullptr));  // cut short
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_FALSE(std::filesystem::exists(cache + ".download"));
  // DownloadBgVideo takes no log, so this line comes from the 404 call.
  EXPECT_EQ(Lines().back(), "[ERROR] [VideoBg] download failed, keep png fallback");
}

TEST_F(BgVideoCacheTest, AStopEndsAThrottledDownloadPromptly) {
  server_->write("/video/zone1.mp4", http_test::Pattern(2'000'000));
  // At 20,000 bytes a second the 2,000,000 would take about 100 s, so ending within the limits
  // below must come from the stop.
  ASSERT_TRUE(server_->set_rule("/video/zone1.mp4", {{"rate", 20'000}}));
  std::atomic<bool> stop{false};
  // The future's destructor waits for the task, and `stop` is declared before it, so the flag
  // outlives the task even when an ASSERT returns early.
  auto running = std::async(std::launch::async, [&] {
    return EnsureCachedFile(cache, server_->url("/video/zone1.mp4"), &stop, log());
  });
  // The temporary file shows that the download is under way; a stop set sooner might not interrupt
  // any transfer.
  ASSERT_TRUE(http_test::WaitFor([&] { return std::filesystem::exists(cache + ".download"); }));
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_FALSE(running.get());
  EXPECT_FALSE(std::filesystem::exists(cache + ".download"));
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(Lines().back(), "[ERROR] [VideoBg] download failed, keep png fallback");
}

}  // namespace
}  // namespace sorvel::engine
