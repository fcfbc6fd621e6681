/*
 * Turns a link into a web URL and passes it to an opener the caller supplies, so tests can capture
 * it without starting a browser.
 */
#include "sorvel/engine/shell/web_link.hpp"

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/platform/process.hpp"

namespace sorvel::engine {

void OpenWebLink(std::string_view link, const UrlOpener& open) {
  if (link.empty()) return;
  while (!link.empty() && (link.front() == ' ' || link.front() == '\t')) link.remove_prefix(1);
  std::size_t schemeLength = 0;
  std::string url(link);
  if (!base::MatchUrlScheme(link, 0, schemeLength)) url = "https://" + url;
  open(url);
}

void OpenWebLink(std::string_view link) {
  OpenWebLink(link, [](const std::string& url) { (void)platform::open_url(url); });
}

}  // namespace sorvel::engine
