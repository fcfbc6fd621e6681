/*
 * Hands out TOML texts from two sources: two lists built into the program, one of documents to
 * accept and one of documents to refuse, and a directory read at run time. The lists are built on
 * the first call and returned by reference, so callers share one copy that lives until the program
 * ends. The files are read again on each call and returned by value. A case carries only a name
 * and its raw text, with no expected tree, so a test that wants more than accept or refuse has to
 * work that out itself.
 */
#include "quillet/toml/corpus.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillet::toml::corpus {

// Several texts sit right at a limit whose other side is in invalid(), so change the two lists
// together. 9223372036854775807 is accepted here and 9223372036854775808 refused there. 2000-02-29
// stands against 1900-02-29, as a century year is a leap year only when 400 divides it. Five
// quotes may end a multi-line string, the first two being content, but six may not.
const std::vector<Case>& valid() {
  // The exact bytes are the test data, so mind the C++ literals. The byte order mark is a literal
  // of its own because a \x escape takes every hex digit after it: joined up, \xBF would swallow
  // the first letter of "a = 1". The raw string passes its backslashes on to TOML untouched, and
  // its line breaks belong to the document, so indenting those lines would change the text.
  static const std::vector<Case> cases = {
      {"empty", ""},
      {"only comments", "# a\n\n  # b\t\n"},
      {"no final line break", "a = 1"},
      {"crlf", "a = 1\r\n[t]\r\nb = 2 # c\r\n"},
      {"bom", "\xEF\xBB\xBF" "a = 1\n"},
      {"bare and quoted keys", "bare_key-1 = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"\" = 4\n1234 = 5\n"},
      {"dotted keys", "a.b.c = 1\na . \"b\" . d = 2\nsite.\"google.com\" = true\n"},
      {"basic strings", R"(s = "tab\there \"q\" \\ \u00e9 \U0001F600 \b\f\r\n"
e = ""
u = "中文 ok"
)"},
      {"literal strings", "p = 'C:\\Users\\x'\nq = '<\\i\\c*\\s*>'\nt = 'a\tb'\n"},
      {"multi-line basic", "s = \"\"\"\nline one\nline two\"\"\"\nt = \"\"\"a \\\n    b \\\n\n   c\"\"\"\nq = \"\"\"x\"\"\"\"\"\nr = \"\"\"\"\"\"\n"},
      {"multi-line literal", "s = '''\nfirst\n  second\\n'''\nq = '''x'''''\n"},
      {"integers", "a = +99\nb = 42\nc = 0\nd = -17\ne = 1_000\nf = 5_349_221\ng = -0\nh = +0\n"
                   "i = 9223372036854775807\nj = -9223372036854775808\n"},
      {"hex oct bin", "h = 0xDEADBEEF\ni = 0xdead_beef\no = 0o01234567\np = 0o755\nb = 0b11010110\nz = 0x0\n"
                      "m = 0x7FFFFFFFFFFFFFFF\n"},
      {"floats", "a = +1.0\nb = 3.1415\nc = -0.01\nd = 5e+22\ne = 1e06\nf = -2E-2\ng = 6.626e-34\n"
                 "h = 224_617.445_991_228\ni = -0.0\nj = +0.0\nk = 1e1_0\n"},
      {"special floats", "a = inf\nb = +inf\nc = -inf\nd = nan\ne = +nan\nf = -nan\n"},
      {"booleans", "t = true\nf = false\n"},
      {"date-times", "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00-07:00\nc = 1979-05-27T00:32:00.999999-07:00\n"
                     "d = 1979-05-27 07:32:00Z\ne = 1979-05-27T07:32:00\nf = 1979-05-27T00:32:00.999999\n"
                     "g = 1979-05-27\nh = 07:32:00\ni = 00:32:00.999999\nj = 1979-05-27t07:32:00z\n"
                     "k = 2000-02-29\nl = 1979-05-27T07:32:00.123456789123+05:30\n"},
      {"date then comment", "d = 1979-05-27 # a date\n"},
      {"arrays", "a = [ 1, 2, 3 ]\nb = [\"red\", 'yellow', \"\"\"green\"\"\"]\nc = [ [ 1, 2 ], [3, 4, 5] ]\n"
                 "d = [ \"all\", 'strings', \"\"\"are the same\"\"\", '''type''' ]\ne = [ 0.1, 0.2, 1, \"x\", {a=1} ]\n"
                 "f = []\ng = [ ]\nh = [1,]\n"},
      {"multi-line arrays", "a = [\n  1,\n  2, # two\n  # between\n  3\n]\nb = [ # open\n]\nc = [\n\n  'x'\n\n,\n]\n"},
      {"inline tables", "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = {x=1,y=2}\n"
                        "animal = { type.name = \"pug\" }\ne = {}\nf = { }\nn = { a = { b = [1, {c = 2}] } }\n"},
      {"tables", "[table-1]\nkey1 = \"some string\"\nkey2 = 123\n\n[table-2]\nkey1 = \"another string\"\n"
                 "[dog.\"tater.man\"]\ntype.name = \"pug\"\n[ j . \"k\" . 'l' ]\nx = 1\n"},
      {"super table after", "[x.y.z.w]\na = 1\n[x]\nb = 2\n"},
      {"dotted then sub-table", "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n"},
      {"arrays of tables", "[[products]]\nname = \"Hammer\"\nsku = 738594937\n\n[[products]]  # empty\n\n[[products]]\n"
                           "name = \"Nail\"\nsku = 284758393\ncolor = \"gray\"\n"},
      {"nested arrays of tables", "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\nshape = \"round\"\n"
                                  "[[fruits.varieties]]\nname = \"red delicious\"\n[[fruits.varieties]]\nname = \"granny smith\"\n"
                                  "[[fruits]]\nname = \"banana\"\n[[fruits.varieties]]\nname = \"plantain\"\n"},
      {"indentation and tabs", "\t[a]\n\t\tb = 1\n  [c]   # c\n    d\t=\t2\t# d\n"},
      {"whitespace around equals", "a=1\nb   =   2\nc\t=\t3\n"},
      {"comment with unicode", "# 中文注释 — ok\na = 1 # 注释\n"},
      {"key like number", "1.2 = 3\n"},
      {"implicit then dotted", "[a.b.c]\nz = 1\n[a]\nb.d = 2\n"},
      {"table in root after dotted", "a.b = 1\n[a.c]\nd = 2\n"},
      {"quoted dotted header", "[\"a.b\"]\nc = 1\n['a'.b]\nd = 2\n"},
      {"settings like", "# header\n\nautostart = true\n\n[code]\ncode = 123456\nsecret = \"AQAAAA==\"\n\n"
                      "[server_trust]\nserver = \"1.2.3.4:4433\"\nfp = \"ab\"\n\n[[device]]\ncode = \"x\"\n"
                      "quality = { fps = 60, bitrate_kbps = 8000, max_short = 1080, adaptive = true, codec = \"h264\" }\n"},
  };
  return cases;
}

// The cases from "duplicate key" to "inline duplicate" are well formed line by line; the conflict
// shows only when the entries are put together as a tree, which is the work of resolve(). The
// others, such as a bad escape or a missing comma, are wrong in the text itself.
const std::vector<Case>& invalid() {
  // Keep a new text to one mistake. With two, it would still be refused by a reader that misses
  // the mistake the case is named for.
  static const std::vector<Case> cases = {
      {"no value", "a =\n"},
      {"no equals", "a 1\n"},
      {"no key", "= 1\n"},
      {"two on a line", "a = 1 b = 2\n"},
      {"duplicate key", "a = 1\na = 2\n"},
      {"duplicate quoted key", "a = 1\n\"a\" = 2\n"},
      {"duplicate table", "[a]\nb = 1\n[a]\nc = 2\n"},
      {"table over a value", "a = 1\n[a]\n"},
      {"table over dotted keys", "[fruit]\napple.color = \"red\"\n[fruit.apple]\n"},
      {"dotted over a table", "[a.b.c]\nz = 1\n[a]\nb.c.t = 2\n"},
      {"key over a table", "[a.b]\n[a]\nb = 1\n"},
      {"dotted over a value", "a = 1\na.b = 2\n"},
      {"extend inline table", "a = {b = 1}\n[a.c]\n"},
      {"extend inline table by dotted key", "a = {b = 1}\na.c = 2\n"},
      {"array of tables over an array", "a = [1]\n[[a]]\n"},
      {"table over an array of tables", "[[a]]\n[a]\n"},
      {"array of tables over a table", "[a]\n[[a]]\n"},
      {"inline duplicate", "a = { b = 1, b = 2 }\n"},
      {"inline trailing comma", "a = { b = 1, }\n"},
      {"inline line break", "a = { b = 1,\n c = 2 }\n"},
      {"bad escape", "a = \"\\q\"\n"},
      {"bad unicode escape", "a = \"\\uD800\"\n"},
      {"short unicode escape", "a = \"\\u12\"\n"},
      {"big unicode escape", "a = \"\\U00110000\"\n"},
      {"unterminated string", "a = \"abc\n"},
      {"unterminated literal", "a = 'abc\n"},
      {"unterminated multi-line", "a = \"\"\"abc\n"},
      {"line break in string", "a = \"a\nb\"\n"},
      {"too many quotes", "a = \"\"\"x\"\"\"\"\"\"\n"},
      {"control character in string", "a = \"\x01\"\n"},
      {"control character in comment", "# \x07\n"},
      {"delete in literal", "a = 'x\x7fy'\n"},
      {"bare carriage return", "a = 1\rb = 2\n"},
      {"leading zero", "a = 01\n"},
      {"leading zero float", "a = 01.5\n"},
      {"double underscore", "a = 1__2\n"},
      {"leading underscore", "a = _1\n"},
      {"trailing underscore", "a = 1_\n"},
      {"hex with sign", "a = +0xff\n"},
      {"empty hex", "a = 0x\n"},
      {"bad octal digit", "a = 0o8\n"},
      {"integer too big", "a = 9223372036854775808\n"},
      {"integer too small", "a = -9223372036854775809\n"},
      {"hex too big", "a = 0x8000000000000000\n"},
      {"float without fraction digits", "a = 1.\n"},
      {"float without integer", "a = .5\n"},
      {"float bad exponent", "a = 1e\n"},
      {"float exponent underscore", "a = 1e_2\n"},
      {"float dot exponent", "a = 1.e2\n"},
      {"infinity spelled", "a = infinity\n"},
      {"capital true", "a = True\n"},
      {"bad month", "a = 1979-13-27\n"},
      {"bad day", "a = 1979-02-30\n"},
      {"not a leap year", "a = 1900-02-29\n"},
      {"bad hour", "a = 24:00:00\n"},
      {"no seconds", "a = 07:32\n"},
      {"bad offset", "a = 1979-05-27T07:32:00+25:00\n"},
      {"date trailing T", "a = 1979-05-27T\n"},
      {"unclosed array", "a = [1, 2\n"},
      {"array missing comma", "a = [1 2]\n"},
      {"array double comma", "a = [1,,2]\n"},
      {"array only comma", "a = [,]\n"},
      {"unclosed header", "[a\n"},
      {"empty header", "[]\n"},
      {"text after header", "[a] b = 1\n"},
      {"space inside array header brackets", "[ [a] ]\n"},
      {"multi-line key", "\"\"\"a\"\"\" = 1\n"},
      {"bad bare key", "a$ = 1\n"},
      {"dotted key with empty part", "a..b = 1\n"},
      {"invalid utf-8", "a = \"\xff\"\n"},
      {"overlong utf-8", "a = \"\xc0\xaf\"\n"},
      {"surrogate utf-8", "a = \"\xed\xa0\x80\"\n"},
      {"text after value", "a = \"x\" y\n"},
      {"text after number", "a = 1x\n"},
  };
  return cases;
}

std::vector<Case> files() {
  std::vector<Case> out;
  // Subdirectories aren't searched, and a missing directory throws
  // std::filesystem::filesystem_error instead of giving an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(QUILLET_TOML_TESTDATA)) {
    if (entry.path().extension() != ".toml") continue;
    // Binary mode keeps the line breaks as they are on disk. Text mode on Windows would turn \r\n
    // into \n, and the case would no longer hold the file's real text.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    // An empty file inserts no characters, which sets the stream's fail bit, but str() still
    // returns the empty text wanted here.
    text << in.rdbuf();
    out.push_back(Case{entry.path().filename().string(), text.str()});
  }
  // A directory iterator gives entries in no fixed order, so sorting by name makes runs comparable
  // between machines.
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

}  // namespace quillet::toml::corpus
