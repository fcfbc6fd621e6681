#include "sorvel/engine/news/news_json.hpp"

#include <gtest/gtest.h>

#include "sorvel/base/text.hpp"

namespace sorvel::engine {
namespace {

std::string Utf8(const std::u16string& s) { return base::ToUtf8(s); }

// "date  title -> link" per item.
std::vector<std::string> Shown(const std::vector<NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(Utf8(item.date) + "|" + Utf8(item.title) + "|" + item.link);
  return out;
}

TEST(NewsScan, ReadsTheItemsOfEachShape) {
  const std::string seven = R"({"news":[)"
                            R"({"title":"a1"},{"title":"a2"},{"title":"a3"},{"title":"a4"},)"
                            R"({"title":"a5"},{"title":"a6"},{"title":"a7"}]})";
  const struct {
    std::string body;
    std::string defaultLink;
    std::vector<std::string> items;
  } cases[] = {
      // "items" in place of "news"; the array only: a "title" after it is not read.
      {R"({"code":0,"items":[{"title":"A","date":"2024-03-05","url":"http://u/a"}],"x":{"title":"no"}})", "",
       {"3-05|A|http://u/a"}},
      // Neither key: the whole body is scanned.
      {R"([{"title":"B","link":"http://l/b"}])", "", {"|B|http://l/b"}},
      {seven, "", {"|a1|", "|a2|", "|a3|", "|a4|", "|a5|", "|a6|"}},
      // An empty title is skipped, the next item still read; so is one that shows nothing.
      {R"({"news":[{"title":"","url":"http://u/x"},{"title":"C"}]})", "", {"|C|"}},
      {R"({"news":[{"title":"\u0000x"},{"title":"C"}]})", "", {"|C|"}},
      // Without links: the default one.
      {R"({"news":[{"title":"D"},{"title":"E"}]})", "http://n/notice/h5/",
       {"|D|http://n/notice/h5/", "|E|http://n/notice/h5/"}},
      // "url" wins over "link"; a link before its title belongs to the next item.
      {R"({"news":[{"link":"http://l/0","title":"F","url":"http://u/f"},{"title":"G"}]})", "",
       {"|F|http://u/f", "|G|"}},
      // A field missing in one item is taken from a later one, whose title is then passed.
      {R"({"news":[{"title":"H"},{"title":"I","date":"2023-12-01"},{"title":"J"}]})", "", {"12-01|H|", "|J|"}},
      {R"({"news":[{"title":"\u4E2D\"q\"\/\\","url":"http://u/j"}]})", "", {"|中\"q\"/\\|http://u/j"}},
      // A value that isn't a string: the next string after the colon, here the key "url".
      {R"({"news":[{"title":"K","date":20240305,"url":"http://u/k"}]})", "", {"url|K|"}},
      {R"({"news":[]})", "", {}},
      {"", "", {}},
      {R"({"news":[{"title":"unterminated)", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(ScanNewsItems(c.body, c.defaultLink)), c.items) << c.body;
}

TEST(NewsScan, FindsStringValuesByKey) {
  std::string value;
  std::size_t next = 0;
  const std::string_view text = R"({"k":"v1","x":"k","k" : "v\"2"})";
  ASSERT_TRUE(JsonGetString(text, 0, "k", value, next));
  EXPECT_EQ(value, "v1");
  EXPECT_EQ(next, 9u);
  ASSERT_TRUE(JsonGetString(text, next, "k", value, next));
  EXPECT_EQ(value, "v\"2");
  EXPECT_EQ(next, text.size() - 1);
  for (std::string_view bad : {R"("k")", R"("k":)", R"("k":")", R"("k":"open)", R"("k":"\)", R"("other":"v")"}) {
    EXPECT_FALSE(JsonGetString(bad, 0, "k", value, next)) << bad;
  }
  EXPECT_FALSE(JsonGetString(text, text.size() + 5, "k", value, next));
}

TEST(NewsScan, UnescapesAsTheOperatorsPagesWrite) {
  const struct {
    std::string raw, want;
  } cases[] = {
      {R"(\u4E2D\u4e2d)", "中中"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},  // U+1F600
      {R"(\uD83D)", "\xED\xA0\xBD"},            // a lone surrogate as its three bytes
      {R"(\uDE00\uD83Dx)", "\xED\xB8\x80\xED\xA0\xBDx"},
      {R"(\u00e9\u0041)", "\xC3\xA9" "A"},
      {R"(\x\r\b\u12G4\u12)", R"(\x\r\b\u12G4\u12)"},
      {R"(a\n\tb\"\/\\)", "a\n\tb\"/\\"},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeJsonString(c.raw), c.want) << c.raw;
}

TEST(NewsScan, FormatsDates) {
  const struct {
    std::string date, want;
  } cases[] = {
      {"2024-3-5", "3-05"},         {"2024-03-05", "3-05"},       {"2024-12-31 10:00", "12-31"},
      {"2024年3月5日", "3月5日"},   {"24年3月", "3月"},           {"0999-3-5", "0999-3-5"},
      {"2024-0-5", "2024-0-5"},     {"2024-3", "2024-3"},         {"2024/03/05", "2024/03/05"},
      {"昨天", "昨天"},             {"", ""},                     {"99999999999-1-1", "99999999999-1-1"},
      {"公元2024年", "公元2024年"},  // "年" further in than byte 4
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(FormatNewsDate(c.date)), c.want) << c.date;
}

// Items with empty titles and no other field: each field is found in one pass.
TEST(NewsScan, ManyEmptyTitlesScanInOnePass) {
  std::string body = R"({"news":[)";
  for (int i = 0; i < 200000; ++i) body += R"({"title":""},)";
  body += R"({"title":"last"}]})";
  EXPECT_EQ(Shown(ScanNewsItems(body, "")), std::vector<std::string>{"|last|"});
}

}  // namespace
}  // namespace sorvel::engine
