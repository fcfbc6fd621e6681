// The info panel's news: the four lines filled from the zone's list, the
// marquee that never runs, and the fetch started for a zone.
#include "sorvel/base/text.hpp"
#include "sorvel/engine/news/news_fetch.hpp"
#include "sorvel/window/main_window.hpp"
#include "sorvel/window/panel.hpp"

namespace sorvel::window {

// Turns the shared news list into row text and click state, and starts the task that fetches news
// for a zone. FillNewsList writes text and enabled on all four rows each time, so rows past the
// end of a shorter list go blank instead of keeping old headlines.
void MainWindow::FillNewsList() {
  auto& t = tree();
  const auto news = deps_.state.News();
  for (std::size_t k = 0; k < 4; ++k) {
    skin::Control* line = t.Find("notice_line" + std::to_string(k));
    std::string text;
    bool linked = false;
    if (k < news.size()) {
      const engine::NewsItem& item = news[k];
      text = base::ToUtf8(item.title);
      if (!item.date.empty()) text = base::ToUtf8(item.date) + "  " + text;
      linked = !item.link.empty();
      t.SetAttribute(line, "cursor", linked ? "hand" : "arrow");
    } else if (k == 0 && news.empty()) {
      // With an empty list only the first row carries a placeholder, chosen by whether startup has
      // finished.
      text = deps_.state.startupReady.load() ? "暂无新闻" : std::string(kNewsLoadingText);
    }
    t.SetAttribute(line, "text", text);
    t.SetAttribute(line, "enabled", linked ? "true" : "false");
  }
}

void MainWindow::StartNewsMarquee() {
  Hide("news_marquee_box");
  Hide("news_marquee_prefix");
  deps_.port.StopTimer(engine::kTimerNewsMarquee);
  FillNewsList();
}

std::string MainWindow::CurrentMarqueeItem(int x) const { return window::CurrentMarqueeItem(deps_.state.News(), x); }

// An item whose inclusive range holds x wins; otherwise the nearest centre does, the earlier item
// on a tie. With ranges 0 to 100 and 140 to 200, x = 130 is 80 from centre 50 and 40 from centre
// 170, so the second link is returned.
std::string CurrentMarqueeItem(const std::vector<engine::NewsItem>& news, int x) {
  if (news.empty()) return {};
  if (x < 0) return news.front().link;
  for (const auto& item : news) {
    if (x >= item.marqueeStart && x <= item.marqueeEnd) return item.link;
  }
  const engine::NewsItem* nearest = &news.front();
  long best = -1;
  for (const auto& item : news) {
    const long centre = (static_cast<long>(item.marqueeStart) + item.marqueeEnd) / 2;
    const long distance = centre > x ? centre - x : x - centre;
    if (best < 0 || distance < best) {
      best = distance;
      nearest = &item;
    }
  }
  return nearest->link;
}

void MainWindow::StartFetchNews(int zone, int generation) {
  // Zone and generation are captured by value, so a later selection cannot change what this fetch
  // is for.
  deps_.tasks.Start(Task::kFetchNews, [this, zone, generation](std::stop_token st) {
    engine::NewsFetch fetch{.state = deps_.state,
                            .port = deps_.port,
                            .log = deps_.log,
                            .zone = zone,
                            .generation = generation,
                            .get = {},
                            .stop = std::move(st)};
    engine::FetchNews(fetch);
  });
}

}  // namespace sorvel::window
