/*
 * Downloads one zone's news, scans the answer into items and hands them to the UI loop, which
 * alone replaces the list. The generation number ties a result to the zone choice that asked for
 * it. It is compared after the request, after the scan and again in the UI task, because it can
 * change between these steps. A failed request, an answer without items or a dead port is logged
 * and leaves the list as it was, while an outdated answer is dropped without a log line.
 */
#include "sorvel/engine/news/news_fetch.hpp"

#include <fmt/format.h>

#include "sorvel/engine/http/curl_easy.hpp"
#include "sorvel/engine/news/news_json.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTag = "NewsMarquee";
constexpr const char* kUserAgent = "Launcher-News/1.0";
constexpr long kBoundSeconds = 8;

// Holds the caller's string by reference, so bytes land there as they arrive; that is why
// HttpGetNews clears it when a transfer fails halfway.
struct NewsTransfer {
  std::string& body;
  std::stop_token stop;
  bool Header(std::string_view) { return true; }
  bool Write(std::string_view bytes) {
    // Checked before appending, so the body never passes the limit: exactly 1048576 bytes fit, one
    // more is refused.
    if (body.size() + bytes.size() > kMaxNewsBody) return false;
    body.append(bytes);
    return true;
  }
};

// A nonzero return makes libcurl abort, so a stop request surfaces in HttpGetNews as a failed
// perform.
int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const NewsTransfer*>(self);
  return TransfersStopping() || transfer->stop.stop_requested() ? 1 : 0;
}

}  // namespace

bool HttpGetNews(const std::string& url, std::string& body, std::stop_token stop) {
  body.clear();
  const curl::Easy h = curl::NewEasy();
  if (!h) return false;
  NewsTransfer transfer{body, std::move(stop)};
  curl::SetCommonOptions(h.get(), kUserAgent, kBoundSeconds);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kBoundSeconds);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &transfer);
  // libcurl keeps only the pointer to this list, so it has to live until perform returns.
  const curl::HeaderList headers = curl::MakeHeaderList("Pragma: no-cache\r\n");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl::SetCallbacks(h.get(), &transfer);
  if (curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
  if (curl_easy_perform(h.get()) != CURLE_OK) {
    body.clear();
    return false;
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    body.clear();
    return false;
  }
  return !body.empty();
}

void FetchNews(NewsFetch& fetch) {
  auto& log = fetch.log;
  auto& state = fetch.state;
  log.Write("INFO", kTag, fmt::format("fetch start zone={}", fetch.zone));
  const std::string folder(kNewsZoneFolder);
  const std::string url = state.endpoints.NewsUrl(fetch.zone, folder);
  std::string body;
  const bool got = fetch.get ? fetch.get(url, body) : HttpGetNews(url, body, fetch.stop);
  if (!got) {
    log.Write("ERROR", kTag, "fetch news api failed");
    return;
  }
  if (state.newsGeneration.load() != fetch.generation) return;
  log.Write("INFO", kTag, fmt::format("fetch ok bytes={}", body.size()));
  // Only zone 1 supplies a default link; in other zones an item without one keeps an empty link.
  std::vector<NewsItem> items =
      ScanNewsItems(body, fetch.zone == 1 ? state.endpoints.NoticePageUrl(folder) : std::string());
  if (state.newsGeneration.load() != fetch.generation) return;
  if (items.empty()) {
    log.Write("ERROR", kTag, "no news items parsed");
    return;
  }
  log.Write("INFO", kTag, fmt::format("parsed items={} textWidth=0", items.size()));
  if (!fetch.port.alive()) {
    log.Write("ERROR", kTag, "GetHWND null, cannot apply UI");
    return;
  }
  // The UI thread owns the list: it swaps this one in, unless a newer zone
  // change started another fetch since, then fills the lines.
  fetch.port.RunOnUi([&state, generation = fetch.generation, items = std::move(items)]() mutable {
    if (state.newsGeneration.load() == generation) state.SetNews(std::move(items));
  });
  // Posted even if the task above finds a newer generation and drops its items.
  fetch.port.Post(WindowMessage::kNewsReady);
}

}  // namespace sorvel::engine
