/*
 * Holds the launcher state's out-of-line parts: moving a game's display record, building the
 * content server's addresses, and handing the news list between threads. The addresses all grow
 * from one base without a trailing '/', so each path can begin with its own.
 */
#include "sorvel/engine/launcher_state.hpp"

#include <cstdlib>

#ifndef SORVEL_CONTENT_BASE
#define SORVEL_CONTENT_BASE "http://127.0.0.1:8611"
#endif

namespace sorvel::engine {

GameView& GameView::operator=(GameView&& other) noexcept {
  shown = other.shown;
  installed = other.installed;
  needsDownload = other.needsDownload;
  comingSoon = other.comingSoon;
  spare = other.spare;
  needsUpdate = other.needsUpdate;
  refused = other.refused;
  // Without this return, a self-assignment would clear each string it had just moved onto itself.
  if (this == &other) return *this;
  const auto take = [](std::u16string& to, std::u16string& from) {
    to = std::move(from);
    // A moved-from string is valid but unspecified, so the promised empty source needs an explicit
    // clear.
    from.clear();
  };
  take(name, other.name);
  take(type, other.type);
  take(text, other.text);
  take(backgroundImage, other.backgroundImage);
  take(icon, other.icon);
  take(remoteVersion, other.remoteVersion);
  take(currentVersionText, other.currentVersionText);
  take(latestVersionText, other.latestVersionText);
  return *this;
}

Endpoints Endpoints::FromBuildAndEnvironment() {
  std::string base = SORVEL_CONTENT_BASE;
  // A variable that is set but empty counts as unset and leaves the build's base in place.
  if (const char* env = std::getenv("SORVEL_CONTENT_BASE"); env != nullptr && *env != '\0') base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Endpoints{base};
}

std::string Endpoints::VideoUrl(int zone) const {
  return contentBase + (zone == 1 ? "/video/zone1.mp4" : "/video/zone0.wmv");
}

std::string Endpoints::NewsUrl(int zone, const std::string& folderName) const {
  if (zone == 1) return contentBase + "/news/notice/" + folderName + "/news.json";
  return contentBase + "/news/api/launcher/news";
}

std::string Endpoints::NoticePageUrl(const std::string& folderName) const {
  return contentBase + "/news/notice/" + folderName + "/";
}

void LauncherState::SetNews(std::vector<NewsItem> items) {
  std::lock_guard lock(news_mutex_);
  news_ = std::move(items);
}

std::vector<NewsItem> LauncherState::News() const {
  std::lock_guard lock(news_mutex_);
  // The copy is made under the lock, so a caller can walk its list while SetNews replaces the
  // stored one.
  return news_;
}

void OnFileCheckProgress(LauncherState& state, int percent) { state.progressPercent.store(percent); }

}  // namespace sorvel::engine
