/*
 * Checks the list readers against hand-written input and against the writers' output, then the
 * Latin-1 conversion and the INCR assembler. Entries that are foreign or broken must drop out
 * alone, leaving the others in order. The assembler keeps state between calls, so the order of its
 * chunks matters.
 */
#include "quillet/platform/linux/x11/clipboard_lists.hpp"

#include <gtest/gtest.h>

namespace quillet::platform::x11 {
namespace {

using Paths = std::vector<std::string>;

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(ClipboardListsTest, UriListKeepsOnlyAbsoluteLocalFilePaths) {
  struct Case {
    std::string_view text;
    Paths paths;
  };
  const Case cases[] = {
      {"file:///tmp/a%20b\r\nfile:///tmp/c\r\n", {"/tmp/a b", "/tmp/c"}},
      {"# a comment\nfile:///x\n\n#file:///y\n", {"/x"}},
      {"file://localhost/l\nFILE://Box/own\nfile://other/no\nfile:/short", {"/l", "/own", "/short"}},
      {"http://box/x\nfile:relative\nfile://box\nfile:///%2e%2e/%E4%B8%AD", {"/../中"}},
      // A NUL or a broken escape makes the entry no path of ours.
      {"file:///a%00b\nfile:///bad%4\nfile:///bad%zz\nfile:///ok", {"/ok"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_uri_list(c.text, "box"), c.paths) << c.text;
}

TEST(ClipboardListsTest, GnomeFormNeedsCopyOrCutFirst) {
  EXPECT_EQ(read_gnome_copied_files("copy\nfile:///a\nfile:///b", "h"), (Paths{"/a", "/b"}));
  EXPECT_EQ(read_gnome_copied_files("cut\r\nfile:///a\r\n", "h"), (Paths{"/a"}));
  // A lone "copy" gives an empty list, which callers can tell from the nullopt of a wrong first
  // line.
  EXPECT_EQ(read_gnome_copied_files("copy", "h"), Paths{});
  EXPECT_EQ(read_gnome_copied_files("file:///a\nfile:///b", "h"), std::nullopt);
  EXPECT_EQ(read_gnome_copied_files("", "h"), std::nullopt);
}

TEST(ClipboardListsTest, WrittenListsReadBackTheSamePaths) {
  // A literal "%25" must go out as "%2525", a raw newline would split its entry, and \xff isn't
  // valid UTF-8.
  const Paths paths{"/tmp/plain", "/tmp/with space/%25 #?", "/tmp/中文 😀", "/tmp/new\nline", "/x\xff"};
  EXPECT_EQ(file_uri("/a b/c~d"), "file:///a%20b/c~d");
  EXPECT_EQ(write_uri_list({"/a", "/b"}), "file:///a\r\nfile:///b\r\n");
  EXPECT_EQ(write_gnome_copied_files({"/a", "/b"}), "copy\nfile:///a\nfile:///b");
  EXPECT_EQ(read_uri_list(write_uri_list(paths), "h"), paths);
  EXPECT_EQ(read_gnome_copied_files(write_gnome_copied_files(paths), "h"), paths);
}

TEST(ClipboardListsTest, Latin1BecomesUtf8) {
  const std::uint8_t bytes[] = {'h', 0xE9, 'l', 0xFF, 0x80, 0};
  // 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, so C3 A9; six bytes become nine.
  EXPECT_EQ(latin1_to_utf8(bytes), std::string("h\xC3\xA9l\xC3\xBF\xC2\x80", 8) + '\0');
}

TEST(ClipboardListsTest, IncrAssemblyStopsAtItsLimit) {
  IncrAssembler exact(6);
  EXPECT_EQ(exact.add(view("abc")), IncrAssembler::Step::more);
  EXPECT_EQ(exact.add(view("def")), IncrAssembler::Step::more);
  EXPECT_EQ(exact.add({}), IncrAssembler::Step::done);
  EXPECT_EQ(std::move(exact).take(), "abcdef");

  // 4 + 3 = 7 passes the limit of 6, and the four bytes already held are dropped too.
  IncrAssembler over(6);
  EXPECT_EQ(over.add(view("abcd")), IncrAssembler::Step::more);
  EXPECT_EQ(over.add(view("efg")), IncrAssembler::Step::too_large);
  EXPECT_TRUE(over.bytes().empty());
  // Once over, the end of the transfer doesn't make it whole again.
  EXPECT_EQ(over.add({}), IncrAssembler::Step::too_large);
}

}  // namespace
}  // namespace quillet::platform::x11
