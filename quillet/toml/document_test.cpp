/*
 * Parses TOML text into a Document, edits it, and compares the rendered text byte for byte with an
 * expected string. The reading tests check that an unedited document renders as itself, that
 * damaged or deeply nested text is refused with a message, and that values get the right type. The
 * editing tests start from parse_ok, make one or more edit calls and then look at render(). Some
 * also look at root(), since an edit must show in the tree as well as in the text. Spacing,
 * comments and line breaks in the expected strings are therefore part of what is tested.
 */
#include "quillet/toml/document.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillet/toml/corpus.hpp"

namespace quillet::toml {
namespace {

Document parse_ok(std::string_view text) {
  // A failed parse is recorded with EXPECT, not ASSERT, because ASSERT can't be used in a function
  // that returns a value. The test then goes on with an empty Document.
  auto d = Document::parse(text);
  EXPECT_TRUE(d) << (d ? "" : d.error().message()) << "\n" << text;
  return d ? std::move(*d) : Document{};
}

TEST(TomlDocument, UneditedDocumentsRenderByteForByte) {
  auto all = corpus::files();
  for (const auto& c : corpus::valid()) all.push_back(c);
  for (const auto& c : all) {
    EXPECT_EQ(parse_ok(c.text).render(), c.text) << c.name;
    // Every cut that still parses renders as itself too.
    for (std::size_t n = 0; n < c.text.size(); ++n) {
      // The cuts run from the empty text up to one byte short of the whole. Many end in the middle
      // of a string, a header or a line break, and only those that parse are compared.
      const std::string cut = c.text.substr(0, n);
      if (auto d = Document::parse(cut)) {
        EXPECT_EQ(d->render(), cut) << c.name << " cut at " << n;
      }
    }
  }
}

// Flip bytes of the corpus files at every position: each must either parse
// and render as itself, or fail with a message that names a line. One test
// for each byte put in, so that the work spreads over the machine's cores.
class TomlGarbage : public ::testing::TestWithParam<char> {};

TEST_P(TomlGarbage, NeverCrashesTheReader) {
  for (const auto& c : corpus::files()) {
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      // A fresh copy for each position, so that exactly one byte differs from the corpus text.
      std::string t = c.text;
      t[i] = GetParam();
      auto d = Document::parse(t);
      if (d) {
        EXPECT_EQ(d->render(), t);
      } else {
        EXPECT_NE(d.error().message().find("line"), std::string::npos) << d.error().message();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachByte, TomlGarbage, ::testing::Values('\0', '"', '[', '=', '\n', '\'', '{', '\xff'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           // The cast matters where char is signed: '\xff' would otherwise be
                           // formatted as a negative number, and a minus sign isn't allowed in a
                           // test name. With it the name is "xff".
                           return fmt::format("x{:02x}", static_cast<unsigned char>(info.param));
                         });

// The reader recurses once for each bracket, so its depth limit has to stop it long before 100000
// levels use up the stack.
TEST(TomlDocument, DeepNestingIsRefusedNotFollowedDownTheStack) {
  EXPECT_FALSE(Document::parse("a = " + std::string(100000, '[')));
  EXPECT_FALSE(Document::parse("a = " + std::string(100000, '{')));
}

// Columns count characters, not bytes: in the third case the two Chinese characters take six bytes
// but two columns, which puts `y` at column 10. The messages for `a` defined twice and for a
// duplicate key carry a line but no column.
TEST(TomlDocument, ErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a = 1\nb = \"\\q\"\n", "TOML parse error at line 2, column 6: invalid escape sequence"},
      {"a = 1\nb = 2 c\n", "TOML parse error at line 2, column 7: unexpected text after the value"},
      {"x = \"中文\" y\n", "TOML parse error at line 1, column 10: unexpected text after the value"},
      {"[a]\nb = 1\n[a]\n", "TOML parse error at line 3: `a` is defined twice"},
      {"a = 1\na = 2\n", "TOML parse error at line 2: duplicate key `a`"},
      {"n = 9223372036854775808\n", "TOML parse error at line 1, column 5: the integer doesn't fit in 64 bits"},
      {"d = 2023-02-29\n", "TOML parse error at line 1, column 5: the date is out of range"},
  };
  for (const auto& c : cases) {
    auto d = Document::parse(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
    // The error must also carry the ParseFailure itself, so that callers can get at the position
    // without reading the message.
    EXPECT_NE(d.error().find<ParseFailure>(), nullptr);
  }
}

TEST(TomlDocument, ReadsTypedValues) {
  EXPECT_FALSE(Document::parse("i = 0x_1\n"));
  // Expected results: 0x1F is 31, 1_0.5e-1 is 10.5 / 10 = 1.05, the fraction .5 is 500000000
  // nanoseconds and +08:00 is 8 * 60 = 480 minutes. The backslash in the multi-line string
  // swallows the line break and the indentation, leaving "y".
  auto d = parse_ok(
      "s = 'x'\ni = 0x1F\nj = -0\nf = 1_0.5e-1\nb = true\n"
      "dt = 2024-02-29 23:59:59.5+08:00\n[t]\nn.m = [1, \"\"\"\\\n  y\"\"\"]\n");
  const Node& r = d.root();
  EXPECT_EQ(*r.find("s")->as_string(), "x");
  EXPECT_EQ(r.find("i")->as_integer(), 31);
  EXPECT_EQ(r.find("j")->as_integer(), 0);
  EXPECT_DOUBLE_EQ(r.find("f")->floating, 1.05);
  EXPECT_EQ(r.find("b")->as_bool(), true);
  const Datetime& dt = r.find("dt")->datetime;
  EXPECT_EQ(r.find("dt")->type, Type::offset_datetime);
  EXPECT_EQ(dt.date, (Date{2024, 2, 29}));
  EXPECT_EQ(dt.time, (Time{23, 59, 59, 500000000}));
  EXPECT_EQ(dt.offset_minutes, 480);
  const Node* m = r.find("t")->find("n")->find("m");
  ASSERT_EQ(m->array.size(), 2u);
  EXPECT_EQ(m->array[1].string, "y");
}

TEST(TomlDocument, ReplacingAValueKeepsItsPlaceAndTheLinesAbove) {
  auto d = parse_ok("# about a\n  a  =  1   # old note\r\nb = 2\n");
  ASSERT_TRUE(d.set({}, "a", Value::of_string("new \"one\"")));
  // The indentation, the spacing around "=" and the line's own "\r\n" stay, although the line
  // above ends in "\n". The old note goes with the old value.
  EXPECT_EQ(d.render(), "# about a\n  a  =  \"new \\\"one\\\"\"\r\nb = 2\n");
  EXPECT_EQ(*d.root().find("a")->as_string(), "new \"one\"");
}

TEST(TomlDocument, NewKeysOfATableGoAfterItsLastKey) {
  auto d = parse_ok("[t]\n  a = 1\n  # about u\n\n# about u\n[u]\nx = 1\n");
  ASSERT_TRUE(d.set({"t"}, "b", Value::of_bool(true)));
  // The new key copies the indentation of `a`. Both "# about u" comments stay below it, because
  // the text above a header belongs to that header's entry.
  EXPECT_EQ(d.render(), "[t]\n  a = 1\n  b = true\n  # about u\n\n# about u\n[u]\nx = 1\n");
  // The last table of a file without a final line break.
  d = parse_ok("[t]\na = 1");
  ASSERT_TRUE(d.set({"t"}, "b", Value::of_integer(2)));
  // The old last line had no line break, so one must be added before `b`, or both pairs would run
  // together on one line.
  EXPECT_EQ(d.render(), "[t]\na = 1\nb = 2\n");
}

TEST(TomlDocument, TablesAreFoundHoweverTheyWereWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A missing table gets a header at the end, after a blank line unless the file is empty. A table
  // made by dotted keys gets another dotted key beside them. A table known only through [t.s] gets
  // its own header in front, which takes over the comment above the sub-table.
  const Case cases[] = {
      {"missing", "a = 1\n", "a = 1\n\n[t]\nk = 1\n"},
      {"missing in an empty file", "", "[t]\nk = 1\n"},
      {"dotted keys", "t.x = 1\n[u]\n", "t.x = 1\nt.k = 1\n[u]\n"},
      {"dotted keys in a section", "[p]\nt.x = 1\n", "[p]\nt.x = 1\nt.k = 1\n"},
      {"only sub-tables", "a = 1\n\n# sub\n[t.s]\nx = 1\n", "a = 1\n\n# sub\n[t]\nk = 1\n\n[t.s]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    // The path depends on the case's name: this one case sets `k` in p.t, the others in t.
    // Renaming the case without changing this line would test the wrong table.
    const bool dotted_section = c.name == "dotted keys in a section";
    auto d = parse_ok(c.text);
    const std::vector<std::string> table = dotted_section ? std::vector<std::string>{"p", "t"}
                                                          : std::vector<std::string>{"t"};
    ASSERT_TRUE(d.set(table, "k", Value::of_integer(1))) << c.name;
    EXPECT_EQ(d.render(), c.expected) << c.name;
  }
  auto d = parse_ok("t = 1\n");
  auto r = d.set({"t"}, "k", Value::of_integer(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "`t` isn't a table");
  d = parse_ok("t = {a = 1}\n");
  // An inline table is closed to additions, so it is refused here just as the integer above is.
  EXPECT_FALSE(d.set({"t"}, "k", Value::of_integer(1)));
}

TEST(TomlDocument, SettingOverATableReplacesIt) {
  auto d = parse_ok("a = 1\n\n# about t\n[t]\nx = 1\n[t.s]\ny = 2\n[u]\nz = 3\n");
  ASSERT_TRUE(d.set({}, "t", Value::of_integer(5)));
  // The pair must move up among the root keys: left in the place of [t], after other headers, it
  // could end up inside another table. The sub-table [t.s] and the comment above [t] go too.
  EXPECT_EQ(d.render(), "a = 1\nt = 5\n[u]\nz = 3\n");
}

TEST(TomlDocument, RemovingTakesSubTablesAndTheirComments) {
  auto d = parse_ok(
      "a = 1\np.x = 2\n\n# paired\n[[p2]]\nk = 1\n[p2.sub]\nq = 1\n\n[[p2]]\nk = 2\n\n# keep\n[z]\nw = 1\n# end\n");
  d.remove({"p2"});
  // Both [[p2]] tables and [p2.sub] go, with "# paired". The blank line and "# keep" stay, as they
  // belong to [z].
  EXPECT_EQ(d.render(), "a = 1\np.x = 2\n\n# keep\n[z]\nw = 1\n# end\n");
  d.remove({"p"});
  d.remove({"z", "w"});
  // Removing `p` takes its dotted key p.x. Removing the last key of [z] leaves the empty header
  // standing.
  EXPECT_EQ(d.render(), "a = 1\n\n# keep\n[z]\n# end\n");
  d.remove({"missing"});
  EXPECT_EQ(d.render(), "a = 1\n\n# keep\n[z]\n# end\n");
}

TEST(TomlDocument, ArraysOfTablesAreReplacedAtTheEnd) {
  auto d = parse_ok("[[device]]\ncode = \"old\"\n\n[code]\ncode = 1\n# the end\n");
  std::vector<TableContent> tables = {
      {{"code", Value::of_string("a")},
       {"quality", Value::of_inline_table({{"fps", Value::of_integer(60)}, {"codec", Value::of_string("h264")}})}},
      {{"code", Value::of_string("b")}},
  };
  ASSERT_TRUE(d.replace_array_of_tables("device", tables, "\n# devices\n"));
  // The new tables go after the last entry but before the closing comment. The given lead text is
  // written once, above the first table, and a plain blank line separates the second.
  EXPECT_EQ(d.render(),
            "\n[code]\ncode = 1\n\n# devices\n[[device]]\ncode = \"a\"\n"
            "quality = { fps = 60, codec = \"h264\" }\n\n[[device]]\ncode = \"b\"\n# the end\n");
  // An empty list removes the tables and their lead, and writes no new lead.
  ASSERT_TRUE(d.replace_array_of_tables("device", {}, "\n# devices\n"));
  EXPECT_EQ(d.render(), "\n[code]\ncode = 1\n# the end\n");
}

TEST(TomlDocument, AppendingToAnArrayFollowsItsLayout) {
  struct Case {
    std::string array;
    std::string expected;
  };
  // The new item copies the separators in use: "," without a space where the items are written so,
  // the indentation and line break of a multi-line array, and a trailing comma only where there
  // was one. A comment after the last comma stays with its item.
  const Case cases[] = {
      {"[]", "[\"n\"]"},
      {"[ ]", "[\"n\" ]"},
      {"[\"a\"]", "[\"a\", \"n\"]"},
      {"[ \"a\" ]", "[ \"a\", \"n\" ]"},
      {"[\"a\",\"b\"]", "[\"a\",\"b\",\"n\"]"},
      {"[\"a\", \"b\",]", "[\"a\", \"b\", \"n\",]"},
      {"[\n  \"a\",\n  \"b\"\n]", "[\n  \"a\",\n  \"b\",\n  \"n\"\n]"},
      {"[\n  \"a\",\n  # note\n  \"b\",  # b\n]", "[\n  \"a\",\n  # note\n  \"b\",  # b\n  \"n\",\n]"},
      {"[\r\n\t\"a\",\r\n]", "[\r\n\t\"a\",\r\n\t\"n\",\r\n]"},
  };
  for (const auto& c : cases) {
    auto d = parse_ok("[controller]\nkeys = " + c.array + "\n");
    ASSERT_TRUE(d.append_to_array({"controller"}, "keys", Value::of_string("n"))) << c.array;
    EXPECT_EQ(d.render(), "[controller]\nkeys = " + c.expected + "\n") << c.array;
    EXPECT_EQ(d.root().find("controller")->find("keys")->array.back().string, "n");
  }
  auto d = parse_ok("keys = 1\n");
  EXPECT_FALSE(d.append_to_array({}, "keys", Value::of_string("n")));
}

TEST(TomlDocument, CopiesTablesWithTheirComments) {
  const std::string source =
      "host.key = \"k\"\n# about pairing\nhost.pairing = \"p\"\n"
      "\n# my controller\n[controller]   # note\nkeys = [\"a\"]\n[controller.sub]\nx = 1\n"
      "\n# devices\n[[device]]\ncode = \"1\"\n[device.q]\nfps = 1\n[other]\n[[device]]\ncode = \"2\"\n";
  const auto from = parse_ok(source);
  auto d = parse_ok("a = 1\n[code]\n");
  ASSERT_TRUE(d.copy_from(from, "controller"));
  ASSERT_TRUE(d.copy_from(from, "host"));
  ASSERT_TRUE(d.copy_from(from, "device"));
  // Tables arrive in the order of the calls. `host`, written as dotted root keys, becomes a [host]
  // section with the prefix dropped from its keys. `device` collects both of its tables and the
  // sub-table, and leaves out [other], which stands between them.
  EXPECT_EQ(d.render(),
            "a = 1\n[code]\n"
            "\n# my controller\n[controller]   # note\nkeys = [\"a\"]\n[controller.sub]\nx = 1\n"
            "\n[host]\nkey = \"k\"\n# about pairing\npairing = \"p\"\n"
            "\n# devices\n[[device]]\ncode = \"1\"\n[device.q]\nfps = 1\n[[device]]\ncode = \"2\"\n");
  EXPECT_EQ(d.root().find("device")->array.size(), 2u);
}

TEST(TomlDocument, CopiesThePairsOfATable) {
  auto into = parse_ok("autostart = true\n\n# code comment\n[code]\n");
  const auto from = parse_ok("[code]\n# the code\ncode = 1 # note\nsecret = \"s\"\n[code.sub]\nx = 1\n");
  ASSERT_TRUE(into.copy_pairs_from(from, "code"));
  // Only the table's own pairs are copied, with their comments. The sub-table [code.sub] is left
  // behind, and the target keeps its own header and the comment above it.
  EXPECT_EQ(into.render(), "autostart = true\n\n# code comment\n[code]\n# the code\ncode = 1 # note\nsecret = \"s\"\n");

  into = parse_ok("[code]\ncode = 5\n");
  // The pairs of an inline table are written out as lines. `code` replaces the old value 5, the
  // single quotes of 's' survive, and the dotted key stays dotted.
  ASSERT_TRUE(into.copy_pairs_from(parse_ok("code = { code = 1, secret = 's', odd.key = 2 }\n"), "code"));
  EXPECT_EQ(into.render(), "[code]\ncode = 1\nsecret = 's'\nodd.key = 2\n");
}

}  // namespace
}  // namespace quillet::toml
