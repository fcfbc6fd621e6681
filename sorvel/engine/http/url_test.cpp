/*
 * Checks the URL helpers with tables of inputs and exact outputs, each failure printing the input
 * that caused it. The rows mark the edges of the rules: broken escapes, misplaced '?' and '#',
 * names in two encodings, and names that sanitizing empties.
 */
#include "sorvel/engine/http/url.hpp"

#include <gtest/gtest.h>

namespace sorvel::engine {
namespace {

TEST(NormalizeUrl, EscapesPathQueryAndFragmentByTheirRules) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"http://host", "http://host"},
      {"http://host?q=a b", "http://host?q=a b"},  // no '/' after the host: as it is
      {"http://h/a b/c.zip", "http://h/a%20b/c.zip"},
      {"http://h/p?q=a b&c=d", "http://h/p?q=a%20b&c=d"},
      {"http://h/a%2fb%e4", "http://h/a%2Fb%E4"},
      {"http://h/a%zz%", "http://h/a%25zz%25"},
      {"http://h/p#frag?x", "http://h/p#frag?x"},  // a '?' after the '#' starts no query
      {"http://h/p?a#b c", "http://h/p?a#b%20c"},
      {"http://h/\xe4\xb8\xad.zip", "http://h/%E4%B8%AD.zip"},
      {"http://h/-_.~/:@!$'*+,;=&", "http://h/-_.~/:@!$'*+,;=&"},
      {"http://h/p?-_.~=&+:/?[]@", "http://h/p?-_.~=&+:/?%5B%5D%40"},
      {"https://h:8080/a b", "https://h:8080/a%20b"},
      {"no scheme/a b", "no%20scheme/a%20b"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeUrl(c.in), c.out) << c.in;
}

TEST(UrlDecode, DecodesEscapesAndPlusesOnly) {
  const struct {
    const char* in;
    // A std::string, since the last row expects a NUL followed by 'x'. Its length of 2 is given
    // outright, because a C string would end at the NUL.
    std::string out;
  } cases[] = {
      {"a%20b", "a b"}, {"a+b", "a b"},  {"%41%6a", "Aj"}, {"%", "%"},
      {"%4", "%4"},     {"%zz", "%zz"},  {"%00x", std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(HttpsToHttp, ReplacesTheSchemeInAnyCase) {
  EXPECT_EQ(HttpsToHttp("https://h/x"), "http://h/x");
  EXPECT_EQ(HttpsToHttp("HTTPS://h/x"), "http://h/x");
  // Exactly the eight characters of the scheme are enough; one fewer, as in the next line, fails
  // the length check.
  EXPECT_EQ(HttpsToHttp("https://"), "http://");
  EXPECT_EQ(HttpsToHttp("https:/"), "");
  EXPECT_EQ(HttpsToHttp("http://h/x"), "");
  EXPECT_EQ(HttpsToHttp("ftp://h/x"), "");
}

TEST(FileNameFromUrl, DecodesTheLastSegmentIntoASafeName) {
  const struct {
    const char* url;
    // The UTF-8 row and the GBK row expect the same name, which shows that the fallback picks the
    // right code page.
    std::u16string name;
  } cases[] = {
      {"http://h/dl/a%20b.zip?x=1#y", u"a b.zip"},
      {"http://h/dl/", u"Client.zip"},
      {"http://h/dl/%3A%2A%3F%22%7C", u"Client.zip"},  // forbidden characters only
      {"http://h/%E4%B8%AD%E6%96%87.zip", u"\u4e2d\u6587.zip"},
      {"http://h/%D6%D0%CE%C4.zip", u"\u4e2d\u6587.zip"},  // GBK, from a Windows client
      {"http://h/a%2Fb%5Cc.zip", u"abc.zip"},  // an escaped separator stays out
      {"http://h/%2e%2e", u"Client.zip"},
      {"http://h/.", u"Client.zip"},
      {"http://h/a#b/c", u"a"},
      {"Game.zip", u"Game.zip"},
      {"http://h/%00x.zip", u"Client.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameFromUrl(c.url), c.name) << c.url;
}

TEST(SanitizeFileName, DropsControlAndForbiddenCharacters) {
  // The literal is split after \x01 because the 'b' that follows is a hex digit and would join the
  // escape. \x1f is the last control character dropped.
  EXPECT_EQ(SanitizeFileName(u"a\x01" u"b\"c*d/e:f<g>h?i\\j|k\x1f"), u"abcdefghijk");
  EXPECT_EQ(SanitizeFileName(u"**"), u"Client.zip");
  EXPECT_EQ(SanitizeFileName(u""), u"Client.zip");
  // Only the exact names "." and ".." are replaced; dots that begin a longer name stay.
  EXPECT_EQ(SanitizeFileName(u"...zip"), u"...zip");
}

}  // namespace
}  // namespace sorvel::engine
