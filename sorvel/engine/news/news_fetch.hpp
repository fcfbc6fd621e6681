// The zone's news: fetched on a worker of its own, scanned, and handed to
// the window whole through the UI port, where it replaces the list unless a
// newer zone change has started another fetch.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/engine/ui_port.hpp"

namespace sorvel::engine {

// The zone's folder on the news site.
inline constexpr std::string_view kNewsZoneFolder = "h5";
// A news answer larger than this is refused.
inline constexpr std::size_t kMaxNewsBody = 1 << 20;

// GET of `url` into `body`, never from a cache; true for a 2xx answer with a
// body. Gives up after 8 s without a connection or without progress, and
// when `stop` is asked.
[[nodiscard]] bool HttpGetNews(const std::string& url, std::string& body, std::stop_token stop = {});

struct NewsFetch {
  LauncherState& state;
  UiPort& port;
  base::LauncherLog& log;
  // The zone and the news generation as they stood when the fetch started.
  int zone = 0;
  int generation = 0;
  // The request; null: HttpGetNews.
  std::function<bool(const std::string& url, std::string& body)> get;
  std::stop_token stop;
};

// The worker's body.
void FetchNews(NewsFetch& fetch);

}  // namespace sorvel::engine
