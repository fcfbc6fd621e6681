/*
 * Exercises the conversions in both directions for UTF-8 and CP936, and the comparison that
 * ignores ASCII case. Expected bytes are mostly written as escapes, so they can be checked against
 * the code page directly.
 */
#include "sorvel/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvel::base {
namespace {

using namespace std::string_literals;

TEST(Text, Utf8RoundTripsThroughUtf16) {
  for (const std::string& s : {""s, "plain"s, "中文 text"s, "emoji \xF0\x9F\x98\x80 end"s, "Кириллица"s}) {
    const std::u16string wide = ToWide(s, CodePage::kUtf8);
    EXPECT_EQ(ToUtf8(wide), s);
    EXPECT_EQ(ToNarrow(wide), s);  // the program's narrow text is UTF-8
    EXPECT_EQ(ToWide(s, CodePage::kAcp), wide);
  }
  EXPECT_EQ(ToWide("\xF0\x9F\x98\x80", CodePage::kUtf8), u"\U0001F600");
}

TEST(Text, ConversionsStopAtTheFirstNul) {
  // The `s` suffix matters: a plain literal would already end at the NUL when converted, and the
  // cut would go untested.
  EXPECT_EQ(ToWide("ab\0cd"s, CodePage::kUtf8), u"ab");
  EXPECT_EQ(ToWide("\xD6\xD0\0\xCE\xC4"s, CodePage::kGbk), u"中");
  EXPECT_EQ(ToUtf8(u"ab\0cd"s), "ab");
  EXPECT_EQ(ToNarrow(u"中\0文"s, CodePage::kGbk), "\xD6\xD0");
}

TEST(Text, InvalidInputBecomesReplacementCharacters) {
  // The literal is split because "\xFFb" would be read as one escape.
  EXPECT_EQ(ToWide("a\xFF" "b", CodePage::kUtf8), u"a\uFFFDb");
  EXPECT_EQ(ToWide("a\xE4\xB8", CodePage::kUtf8), u"a\uFFFD");  // cut short
  EXPECT_EQ(ToWide("a\xFF" "b", CodePage::kGbk), u"a\uFFFDb");
  EXPECT_EQ(ToWide("a\xD6", CodePage::kGbk), u"a\uFFFD");       // a lead byte at the end
  // An unpaired surrogate has no UTF-8 form.
  EXPECT_EQ(ToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(Text, Cp936RoundTripsAndMarksWhatItLacks) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
  EXPECT_EQ(ToWide(gbk, CodePage::kGbk), u"中文");
  EXPECT_EQ(ToNarrow(u"中文", CodePage::kGbk), gbk);
  // The emoji is two UTF-16 units but one code point, hence one '?'.
  EXPECT_EQ(ToNarrow(u"a\U0001F600b", CodePage::kGbk), "a?b");
  EXPECT_EQ(ToNarrow(u"", CodePage::kGbk), "");
}

TEST(Text, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '[' and '{' differ by 0x20, just as 'A' and 'a' do, and so do the last bytes of the final
  // pair. Folding by that bit alone would wrongly call them equal.
  for (const Case c : {Case{"Launcher.EXE", "launcher.exe", true}, Case{"7Z", "7z", true}, Case{"", "", true},
                       Case{"a", "ab", false}, Case{"[", "{", false}, Case{"\xC3\x89", "\xC3\xA9", false}}) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace sorvel::base
