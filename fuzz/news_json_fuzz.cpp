// A news answer comes from the operator's web site: any bytes as the body
// through the item scan, the string search, the unescaping and the date
// form. At most six items come out, each with a title, and the body is read
// from a block of exactly its size, so a read past its end shows.
#include <memory>
#include <string>

#include "fuzz/fuzz.hpp"
#include "sorvel/engine/news/news_json.hpp"

namespace fuzz = quillet::fuzz;
namespace engine = sorvel::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto copy = std::make_unique<char[]>(size);
  std::copy(data, data + size, copy.get());
  const std::string_view body(copy.get(), size);

  const auto items = engine::ScanNewsItems(body, "http://news.test/notice/h5/");
  if (items.size() > engine::kMaxNewsItems) fuzz::fail("more than six items");
  for (const auto& item : items) {
    if (item.title.empty()) fuzz::fail("an item without a title");
    if (item.link.empty()) fuzz::fail("an item without the default link");
  }

  std::string value;
  std::size_t next = 0;
  for (std::size_t at = 0; engine::JsonGetString(body, at, "title", value, next); at = next) {
    if (next <= at || next > body.size()) fuzz::fail("the search went back or past the body");
  }
  (void)engine::UnescapeJsonString(body);
  (void)engine::FormatNewsDate(body);
  return 0;
}
