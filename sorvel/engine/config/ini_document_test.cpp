/*
 * Pins down how Config.ini text is read, byte by byte where it matters. The table rows each load a
 * small text and ask for one key, and two further tests cover a second Parse into the same
 * document and the handling of UTF-8. The last table runs ReadIniInt over signs, trailing text and
 * the edges of 32 bits. Since Get answers "" for whatever is missing, a row that expects "" shows
 * that no value is found under that name.
 */
#include "sorvel/engine/config/ini_document.hpp"

#include <gtest/gtest.h>

namespace sorvel::engine {
namespace {

TEST(IniDocument, ReadsByTheServersRules) {
  // The line end decides about trailing blanks: before "\r\n" the two blanks of "Sorvel  " stay in
  // the value, before a bare "\n" they go.
  const struct {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"CRLF", "[Launcher]\r\nName=Sorvel\r\n", "Launcher", "Name", "Sorvel"},
      {"spaces before a CR stay", "[Launcher]\r\nName = Sorvel  \r\n", "Launcher", "Name", "Sorvel  "},
      {"spaces at a line end go", "[Launcher]\nName=  Sorvel  \n", "Launcher", "Name", "Sorvel"},
      {"a CR alone is no value", "[Launcher]\r\nName=\r\n", "Launcher", "Name", ""},
      {"blanks inside the brackets name another section", "[ Game0 ]\nName=x\n", "Game0", "Name", ""},
      {"blanks inside the brackets are kept", "[ Game0 ]\nName=x\n", " Game0 ", "Name", "x"},
      {"blanks before the header don't matter", "  [Game0]  \nName=x\n", "Game0", "Name", "x"},
      {"the first duplicate wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
      {"also across a repeated header", "[A]\nk=1\n[B]\nk=3\n[A]\nk=2\n", "A", "k", "1"},
      {"';' starts no comment", "[A]\n;k=1\n", "A", ";k", "1"},
      {"'#' starts no comment", "[A]\n# k = 1\n", "A", "# k", "1"},
      {"the first '=' splits", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"a line without '=' carries nothing", "[A]\nk\nk=1\n", "A", "k", "1"},
      {"keys before any header are dropped", "k=1\n[A]\n", "", "k", ""},
      {"case matters", "[A]\nKey=1\n", "A", "key", ""},
      {"a ']' before the '[' names no section", "[A]\n]x[B]\nk=1\n", "A", "k", "1"},
      {"a header with '=' still names its section", "[A]\n[B=1]\nk=2\n", "B=1", "k", "2"},
      {"no final line end", "[A]\nk=1", "A", "k", "1"},
  };
  for (const auto& c : cases) {
    // Each row needs a new document, because a section that is already held would win over the
    // next row's.
    IniDocument doc;
    EXPECT_TRUE(doc.Load(c.text));
    EXPECT_EQ(doc.Get(c.section, c.key), c.value) << c.name;
  }
}

TEST(IniDocument, ASecondParseKeepsSectionsItHas) {
  IniDocument doc;
  ASSERT_TRUE(doc.Parse("[A]\nk=1\n"));
  ASSERT_TRUE(doc.Parse("[A]\nj=2\n[B]\nk=3\n"));
  EXPECT_EQ(doc.Get("A", "k"), "1");
  // The second text's [A] is skipped whole, so even its new key j is not merged in.
  EXPECT_EQ(doc.Get("A", "j"), "");
  EXPECT_EQ(doc.Get("B", "k"), "3");
}

TEST(IniDocument, TextIsUtf8) {
  IniDocument doc;
  ASSERT_TRUE(doc.Load("[Game0]\nName=\xe4\xb8\x80\xe5\x8c\xba\nBad=a\xff\n"));
  EXPECT_EQ(doc.GetWide("Game0", "Name"), u"\u4e00\u533a");
  // The lone byte 0xff is no valid UTF-8 and comes back as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(doc.Get("Game0", "Bad"), "a\xef\xbf\xbd");
  EXPECT_EQ(doc.GetWide("Game0", "Missing"), u"");
}

TEST(ReadIniInt, ReadsASignAndDigitsOrZero) {
  // 2147483647 still fits, while 2147483648 gives 0 instead of wrapping or stopping at the limit.
  // A blank after the sign, as in "- 5", also gives 0.
  const struct {
    const char* text;
    int value;
  } cases[] = {{"1", 1},     {" 2", 2},   {"-3", -3},     {"+4", 4},           {"7x", 7},           {"", 0},
               {"abc", 0},   {"+-5", 0},  {"- 5", 0},     {"99999999999", 0},  {"2147483647", 2147483647},
               {"-2147483648", -2147483648LL}, {"2147483648", 0}};
  for (const auto& c : cases) EXPECT_EQ(ReadIniInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace sorvel::engine
