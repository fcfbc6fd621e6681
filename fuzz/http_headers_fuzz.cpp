// What the launcher reads from a content server's answer and links: any
// bytes as header lines, and as a URL. A sanitised file name never holds a
// separator or names a folder, and normalising a URL twice changes nothing.
#include <string>

#include "fuzz/fuzz.hpp"
#include "sorvel/engine/http/http_head.hpp"
#include "sorvel/engine/http/response_headers.hpp"
#include "sorvel/engine/http/url.hpp"

using namespace quillet;
using namespace sorvel::engine;

namespace {

void check_headers(std::string_view text) {
  ResponseHeaders h;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    h.Feed(line);
    if (h.status() != 0 && (h.status() < 100 || h.status() > 999)) fuzz::fail("a status outside three digits");
    if (h.contentRange()) (void)ContentRangeTotal(*h.contentRange());
    if (h.etag()) {
      const std::string md5 = EtagAsMd5(*h.etag());
      if (!md5.empty() && md5.size() != 32) fuzz::fail("an ETag digest of the wrong length");
    }
    if (h.lastModified()) (void)ParseHttpDate(*h.lastModified());
  }
}

void check_url(std::string_view url) {
  const std::string normal = NormalizeUrl(url);
  if (NormalizeUrl(normal) != normal) fuzz::fail("normalising a normal URL changed it");
  if (UrlDecode(url).size() > url.size()) fuzz::fail("decoding made text longer");
  const std::u16string name = FileNameFromUrl(url);
  if (name.empty() || name == u"." || name == u"..") fuzz::fail("a file name that names nothing or a folder");
  for (const char16_t c : name) {
    if (c == u'/' || c == u'\\' || c < 32) fuzz::fail("a file name with a separator or control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  check_headers(text);
  check_url(text);
  return 0;
}
