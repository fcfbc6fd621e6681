// Web links from the server's Config.ini, opened in the user's browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvel::engine {

using UrlOpener = std::function<void(const std::string&)>;

// Opens `link` without its leading blanks, with "https://" put in front
// unless it starts with an http or https scheme, so that whatever the server
// names opens as a web page. An empty link does nothing.
void OpenWebLink(std::string_view link, const UrlOpener& open);
// The same through the desktop's browser (xdg-open).
void OpenWebLink(std::string_view link);

}  // namespace sorvel::engine
