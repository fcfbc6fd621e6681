/*
 * Checks the news download on two levels. HttpGetNews runs against a local content server, which
 * shows what counts as a good answer and what is left in the body afterwards. FetchNews runs with
 * a scripted request and a manually drained UI loop, so a test can look at the state before the
 * items are taken over, or change the generation at a chosen moment. The recorded log lines show
 * how far each fetch got.
 */
#include "sorvel/engine/news/news_fetch.hpp"

#include <gtest/gtest.h>

#include "sorvel/base/testing/manual_ui_loop.hpp"
#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_test_support.hpp"

namespace sorvel::engine {
namespace {

using http_test::ClosedPort;

struct NewsGet : http_test::Support, ::testing::Test {};

// Each case gives the expected result and the body left behind; a failed request has to leave it
// empty, whatever the server sent.
TEST_F(NewsGet, TakesA2xxAnswerWithABodyOnly) {
  ASSERT_TRUE(server_);
  server_->write("/news.json", R"({"news":[]})");
  server_->write("/empty.json", "");
  // One byte over the limit, the smallest body that must be refused.
  server_->write("/big.json", std::string(kMaxNewsBody + 1, 'x'));
  ASSERT_TRUE(server_->set_rule("/error", {{"status", 500}, {"body", "oops"}}).has_value());
  ASSERT_TRUE(server_->set_rule("/moved", {{"redirect", "/news.json"}}).has_value());
  ASSERT_TRUE(server_->set_rule("/accepted", {{"status", 202}, {"body", "later"}}).has_value());
  const struct {
    std::string url;
    bool ok;
    std::string body;
  } cases[] = {
      {server_->url("/news.json"), true, R"({"news":[]})"},
      {server_->url("/moved"), true, R"({"news":[]})"},
      {server_->url("/accepted"), true, "later"},
      {server_->url("/empty.json"), false, ""},
      {server_->url("/missing.json"), false, ""},
      {server_->url("/error"), false, ""},
      {server_->url("/big.json"), false, ""},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/news.json", false, ""},
      {"not a url", false, ""},
  };
  for (const auto& c : cases) {
    // Starting with old content shows that the body is cleared even when no byte arrives, as with
    // the closed port or the malformed address.
    std::string body = "stale";
    EXPECT_EQ(HttpGetNews(c.url, body), c.ok) << c.url;
    EXPECT_EQ(body, c.body) << c.url;
  }
  const auto requests = server_->requests();
  ASSERT_TRUE(requests.has_value());
  ASSERT_FALSE(requests->empty());
  // The first request belongs to the first case, the plain /news.json, so its headers are those
  // HttpGetNews set itself.
  const auto& first = requests->front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("User-Agent"), "Launcher-News/1.0");
  EXPECT_EQ(first.header("Pragma"), "no-cache");
}

// The served body would be a good answer over a trusted connection, so the failure has to come
// from the connection and not from the content.
TEST(NewsGetHttps, RefusesACertificateItCannotVerify) {
  auto server = sorvel::testing::ContentServer::start({.https = true});
  ASSERT_TRUE(server) << server.error().chain_text();
  (*server)->write("/news.json", R"({"news":[{"title":"t"}]})");
  std::string body;
  EXPECT_FALSE(HttpGetNews((*server)->url("/news.json"), body));
  EXPECT_TRUE(body.empty());
}

// Runs FetchNews on the test's own thread. Items handed over wait in the loop until drain() is
// called, and posted messages are collected in the order they arrive.
struct NewsFetchTest : http_test::Support, ::testing::Test {
  NewsFetchTest() {
    state.endpoints.contentBase = "http://news.test";
    port.SetHandler([this](WindowMessage m, std::intptr_t) { messages.push_back(m); });
  }
  // Runs one fetch whose request answers `answer` (nothing: it fails).
  void Fetch(int zone, std::optional<std::string> answer) {
    // Takes the current generation, so the fetch counts as up to date unless the test raises the
    // number afterwards.
    NewsFetch fetch{.state = state,
                    .port = port,
                    .log = log(),
                    .zone = zone,
                    .generation = state.newsGeneration.load(),
                    .get = [this, answer](const std::string& url, std::string& body) {
                      urls.push_back(url);
                      if (answer) body = *answer;
                      return answer.has_value();
                    },
                    .stop = {}};
    FetchNews(fetch);
  }
  // Gives "title link" per item; an item without a link therefore ends in a space, as in "kept ".
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    for (const auto& item : state.News()) titles.push_back(base::ToUtf8(item.title) + " " + item.link);
    return titles;
  }

  // The order matters: the loop is built on the clock and the port on the loop and the boxes, and
  // members are constructed in the order they are declared.
  quillet::base::ManualClock clock;
  base::testing::ManualUiLoop loop{clock};
  base::RecordedMessageBoxes boxes;
  LauncherState state;
  UiPort port{loop, boxes};
  std::vector<std::string> urls;
  std::vector<WindowMessage> messages;
};

TEST_F(NewsFetchTest, HandsTheZonesItemsToTheWindow) {
  const std::string body = R"({"news":[{"title":"one","url":""},{"title":"two","url":"http://u/2"}]})";
  Fetch(1, body);
  EXPECT_TRUE(state.News().empty());  // until the UI thread takes them
  loop.drain();
  // The first item's empty url falls back to the notice page, because this is zone 1; the second
  // keeps its own link.
  EXPECT_EQ(Titles(), (std::vector<std::string>{"one http://news.test/news/notice/h5/", "two http://u/2"}));
  EXPECT_EQ(messages, std::vector<WindowMessage>{WindowMessage::kNewsReady});
  // The same body for zone 0 shows the difference: no default link is passed, so the first item's
  // link stays empty.
  Fetch(0, body);
  loop.drain();
  EXPECT_EQ(Titles(), (std::vector<std::string>{"one ", "two http://u/2"}));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://news.test/news/notice/h5/news.json",
                                            "http://news.test/news/api/launcher/news"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[INFO] [NewsMarquee] fetch start zone=1",
                         "[INFO] [NewsMarquee] fetch ok bytes=" + std::to_string(body.size()),
                         "[INFO] [NewsMarquee] parsed items=2 textWidth=0",
                         "[INFO] [NewsMarquee] fetch start zone=0",
                         "[INFO] [NewsMarquee] fetch ok bytes=" + std::to_string(body.size()),
                         "[INFO] [NewsMarquee] parsed items=2 textWidth=0",
                     }));
}

TEST_F(NewsFetchTest, AFailedOrEmptyFetchKeepsTheListAndAnOlderZonesAnswerIsDropped) {
  // A list already in place makes it visible if a failed fetch were to clear it.
  state.SetNews({NewsItem{.title = u"kept"}});
  Fetch(0, std::nullopt);
  // The answer arrives but its only title is empty, so the scan gives no items and the fetch ends
  // before anything is queued or posted.
  Fetch(0, R"({"news":[{"title":""}]})");
  loop.drain();
  EXPECT_EQ(Titles(), std::vector<std::string>{"kept "});
  EXPECT_TRUE(messages.empty());

  // A zone change while the request ran: the answer is dropped unread.
  NewsFetch fetch{.state = state, .port = port, .log = log(), .zone = 1, .generation = 0,
                  .get = [this](const std::string&, std::string& body) {
                    // Raised inside the request, so the comparison right after it already fails
                    // and the body is never scanned.
                    ++state.newsGeneration;
                    body = R"({"news":[{"title":"old zone"}]})";
                    return true;
                  }};
  FetchNews(fetch);
  // Or while the items travelled to the UI thread.
  Fetch(1, R"({"news":[{"title":"also old"}]})");
  // FetchNews has returned and its task is queued, so only the comparison inside that task can
  // still stop the old items.
  ++state.newsGeneration;
  loop.drain();
  EXPECT_EQ(Titles(), std::vector<std::string>{"kept "});
  // The third fetch leaves just its start line, since an outdated answer is dropped silently. The
  // fourth logs all its steps, because its generation changed only after they had run.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[INFO] [NewsMarquee] fetch start zone=0",
                         "[ERROR] [NewsMarquee] fetch news api failed",
                         "[INFO] [NewsMarquee] fetch start zone=0",
                         "[INFO] [NewsMarquee] fetch ok bytes=23",
                         "[ERROR] [NewsMarquee] no news items parsed",
                         "[INFO] [NewsMarquee] fetch start zone=1",
                         "[INFO] [NewsMarquee] fetch start zone=1",
                         "[INFO] [NewsMarquee] fetch ok bytes=31",
                         "[INFO] [NewsMarquee] parsed items=1 textWidth=0",
                     }));
}

TEST_F(NewsFetchTest, AClosedWindowGetsNothing) {
  // With the port torn down the fetch still downloads and scans, then stops at the alive() check,
  // before the hand-over.
  port.Teardown();
  Fetch(0, R"({"news":[{"title":"late"}]})");
  loop.drain();
  EXPECT_TRUE(state.News().empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Lines().back(), "[ERROR] [NewsMarquee] GetHWND null, cannot apply UI");
}

}  // namespace
}  // namespace sorvel::engine
