/*
 * Starts real servers and checks them through the handle: a written file comes back over HTTP, a
 * rule changes the answer, the log keeps requests in order, and destroying the handle removes the
 * folder. Each test has a server of its own, so rules and log entries don't pass between tests.
 */
#include "sorvel/testing/content_server.hpp"

#include <signal.h>

#include <gtest/gtest.h>

namespace sorvel::testing {
namespace {

TEST(ContentServer, ServesItsFolderFollowsRulesAndLogsRequests) {
  auto server = ContentServer::start();
  ASSERT_TRUE(server) << server.error().chain_text();
  auto& s = **server;
  EXPECT_EQ(s.url("/a/b.txt"), s.base() + "/a/b.txt");
  EXPECT_EQ(s.url("a"), s.base() + "/a");
  s.write("/a/b.txt", "content");

  auto plain = s.fetch("/a/b.txt");
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "content");

  ASSERT_TRUE(s.set_rule("/a/b.txt", {{"status", 404}}));
  auto refused = s.fetch("/a/b.txt", "GET", "Range: bytes=2-\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);

  auto log = s.requests();
  ASSERT_TRUE(log) << log.error().chain_text();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].method, "GET");
  EXPECT_EQ((*log)[0].path, "/a/b.txt");
  EXPECT_EQ((*log)[0].status, 200);
  EXPECT_EQ((*log)[1].status, 404);
  // The request sent "Range", so the lower-case name checks that case is ignored.
  EXPECT_EQ((*log)[1].header("range"), "bytes=2-");
  EXPECT_EQ((*log)[0].header("Range"), std::nullopt);

  ASSERT_TRUE(s.reset());
  EXPECT_EQ(s.fetch("/a/b.txt")->status, 200);
  // The reset emptied the log and this rule request isn't logged, so the count below is 1, for the
  // fetch just above.
  ASSERT_TRUE(s.set_rule("/a/b.txt", nullptr));
  EXPECT_EQ(s.requests()->size(), 1u);
}

TEST(ContentServer, StopsAndRemovesItsFolderWhenItGoes) {
  std::filesystem::path root;
  {
    auto server = ContentServer::start({.demo = true});
    ASSERT_TRUE(server) << server.error().chain_text();
    root = (*server)->root();
    for (const char* folder : {"launcher", "game0", "game1", "news", "video", "fonts"}) {
      EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ContentServer, HttpsHasAnHttpsBase) {
  auto server = ContentServer::start({.https = true});
  ASSERT_TRUE(server) << server.error().chain_text();
  EXPECT_TRUE((*server)->base().starts_with("https://127.0.0.1:"));
  // requests reads the log through fetch, which refuses an https base, so a failure is the
  // expected result.
  EXPECT_FALSE((*server)->requests());
}

}  // namespace
}  // namespace sorvel::testing
