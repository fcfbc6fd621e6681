// The TOML 1.0 reader: splits a text into entries and values, keeping every
// byte of the text in them, and rejects what TOML rejects.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quillet/toml/document.hpp"

namespace quillet::toml {
namespace {

// Arrays and inline tables nest at most this deep; deeper text is refused
// rather than risking the stack.
constexpr int kMaxDepth = 128;

// Thrown from anywhere in the parser and caught in Document::parse. `at` is a byte offset into the
// text; it becomes a line and a column only there, so a successful parse doesn't pay for columns.
struct Failure {
  std::size_t at;
  std::string reason;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// Control characters other than tab are refused in strings and comments.
bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// The caller must already have refused surrogates and values above 0x10ffff. Each branch puts the
// high bits in the lead byte and six bits in each byte after it: U+00E9 gives 0xc3 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The offset of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead byte, or a byte that can't begin a sequence.
      return i;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is reported at its lead byte, as are the other
      // faults of a sequence.
      if (i + k >= s.size()) return i;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // A code point must use the shortest form. The bytes c0 80 decode to 0 with n = 1, which is
    // below 0x80, so they are refused.
    const bool overlong = (n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += n + 1;
  }
  return std::string_view::npos;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be between 1 and 12, since it indexes the table; date_time checks the month before it
// calls this.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Digits in `s`, single underscores allowed only between two digits.
bool digits_ok(std::string_view s, bool (*digit)(char)) {
  // With a digit required at both ends, the loop can look at s[i - 1] and s[i + 1] of an
  // underscore without leaving the string. "1_0" passes; "_1", "1_" and "1__0" don't.
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!digit(s[i + 1]) || !digit(s[i - 1])) return false;
    } else if (!digit(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

}  // namespace

// A recursive descent reader with one cursor, p_, over a view of the text, which must outlive the
// parser. It checks syntax and copies the pieces into entries. Rules that span entries, such as
// duplicate keys, are left to Document::rebuild. The pieces must add up to the whole text, or an
// unedited document wouldn't render as itself.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Document run() {
    Document doc;
    if (s_.starts_with("\xEF\xBB\xBF")) {
      doc.bom_ = s_.substr(0, 3);
      p_ = 3;
    }
    // The whole text is checked first, so the later steps can pass over bytes above 0x7f without
    // decoding them. Bad UTF-8 is therefore reported even when a syntax error comes before it.
    if (const auto bad = invalid_utf8_at(s_); bad != std::string_view::npos) {
      throw Failure{bad, "the text isn't valid UTF-8"};
    }
    // The first line break alone decides the document's newline style. Entries still keep the line
    // ending they were read with.
    if (const auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') {
      doc.newline_ = "\r\n";
    }
    while (true) {
      // Blank lines, comments and indentation are taken before it is known whether an entry
      // follows. They become that entry's prefix, or the document's trailing text if the end comes
      // first.
      const std::size_t start = p_;
      skip_blank_lines();
      if (p_ >= s_.size()) {
        doc.trailing_ = std::string(s_.substr(start));
        break;
      }
      Entry e;
      e.prefix = std::string(s_.substr(start, p_ - start));
      e.line = line_of(p_);
      if (peek() == '[') {
        header(e);
      } else {
        key_value(e);
      }
      doc.entries_.push_back(std::move(e));
    }
    return doc;
  }

  std::size_t line_of(std::size_t at) const {
    std::size_t line = 1;
    // A line break counts as part of the line it ends, so an offset that points at '\n' still
    // gives that line.
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) line += s_[i] == '\n';
    return line;
  }
  std::size_t column_of(std::size_t at) const {
    // Offset 0 is handled apart because at - 1 would wrap around, and rfind would then search the
    // whole text.
    const auto nl = at == 0 ? std::string_view::npos : s_.rfind('\n', at - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t col = 1;
    for (std::size_t i = begin; i < at && i < s_.size(); ++i) {
      // UTF-8 continuation bytes add nothing, so a character of three bytes moves the column by
      // one.
      col += (static_cast<unsigned char>(s_[i]) & 0xc0) != 0x80;
    }
    return col;
  }

 private:
  [[noreturn]] void fail(std::string reason) const { throw Failure{p_, std::move(reason)}; }
  [[noreturn]] void fail_at(std::size_t at, std::string reason) const {
    throw Failure{at, std::move(reason)};
  }

  // Past the end this gives '\0', so looking ahead needs no bounds checks. A real NUL byte in the
  // text looks the same, which is why loops that must tell the two apart ask at_end() as well.
  char peek(std::size_t off = 0) const { return p_ + off < s_.size() ? s_[p_ + off] : '\0'; }
  bool at_end() const { return p_ >= s_.size(); }
  bool looking_at(std::string_view t) const { return s_.substr(p_).starts_with(t); }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  bool at_newline() const { return peek() == '\n' || peek() == '\r'; }
  // Consumes "\n" or "\r\n"; a carriage return alone is refused.
  std::string_view newline() {
    if (peek() == '\n') {
      ++p_;
      return "\n";
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return "\r\n";
    }
    fail("a carriage return must be followed by a line feed");
  }
  void comment() {
    ++p_;  // '#'
    while (!at_end() && peek() != '\n') {
      if (peek() == '\r') {
        // Stops before the line break, which the caller takes. This way the break doesn't end up
        // in a trailer that holds a comment.
        if (peek(1) == '\n') return;
        fail("a carriage return must be followed by a line feed");
      }
      if (is_control(peek())) fail("control characters aren't allowed in comments");
      ++p_;
    }
  }
  // Blank lines and comment lines, then the indentation of what follows.
  void skip_blank_lines() {
    while (true) {
      skip_ws();
      if (peek() == '#') comment();
      // A comment runs to the end of its line, so after one only a line break or the end of the
      // text can follow. When this returns, p_ is at the end or at the first byte of an entry,
      // past its indentation.
      if (at_end() || !at_newline()) return;
      newline();
    }
  }
  // Spaces, comments and line breaks, as allowed inside arrays.
  std::string array_space() {
    const std::size_t start = p_;
    while (true) {
      skip_ws();
      if (peek() == '#') comment();
      if (at_end() || !at_newline()) break;
      newline();
    }
    return std::string(s_.substr(start, p_ - start));
  }
  std::string spaces() {
    const std::size_t start = p_;
    skip_ws();
    return std::string(s_.substr(start, p_ - start));
  }
  // Spaces, an optional comment, then the end of the line.
  void line_end(Entry& e, std::string_view what) {
    const std::size_t start = p_;
    skip_ws();
    if (peek() == '#') comment();
    e.trailer = std::string(s_.substr(start, p_ - start));
    // The last line may lack a line break. `eol` then stays empty, and rendering doesn't add one.
    if (at_end()) return;
    if (!at_newline()) fail(fmt::format("unexpected text after the {}", what));
    e.eol = std::string(newline());
  }

  void header(Entry& e) {
    // The two brackets must touch. In "[ [a]]" the second one is read as the start of a key and
    // refused.
    const bool array = peek(1) == '[';
    e.kind = array ? Entry::Kind::array_table : Entry::Kind::table;
    p_ += array ? 2 : 1;
    const std::size_t start = p_;
    skip_ws();
    key_parts(e.key, start);
    skip_ws();
    // Unlike in key_value, the raw text takes in the blanks on both sides of the key, because
    // nothing else in the entry would hold them.
    e.key.raw = std::string(s_.substr(start, p_ - start));
    if (peek() != ']' || (array && peek(1) != ']')) {
      fail(array ? "expected \"]]\" to close the table header" : "expected \"]\" to close the table header");
    }
    p_ += array ? 2 : 1;
    line_end(e, "table header");
  }

  void key_value(Entry& e) {
    const std::size_t start = p_;
    key_parts(e.key, start);
    // The offsets of the parts count from `start`, so the end of the last part is also the length
    // of the raw key. For "a . b = 1" the raw key is "a . b" and the separator is " = ".
    e.key.raw = std::string(s_.substr(start, e.key.parts.back().end));
    const std::size_t sep = p_;
    skip_ws();
    if (peek() != '=') fail("expected \"=\" after the key");
    ++p_;
    skip_ws();
    e.sep = std::string(s_.substr(sep, p_ - sep));
    e.value = value(0);
    line_end(e, "value");
  }

  // A dotted key; part offsets are relative to `base`.
  void key_parts(Key& key, std::size_t base) {
    while (true) {
      KeyPart part;
      part.begin = p_ - base;
      part.name = simple_key();
      part.end = p_ - base;
      key.parts.push_back(std::move(part));
      const std::size_t save = p_;
      skip_ws();
      if (peek() != '.') {
        // Blanks not followed by a dot aren't part of the key. Going back leaves them for the
        // caller, which puts them in the separator or the header text.
        p_ = save;
        return;
      }
      ++p_;
      skip_ws();
    }
  }

  std::string simple_key() {
    const char c = peek();
    if (c == '"') {
      // Without this check, three quotes would be read as an empty key followed by a stray quote,
      // and the message would point to the wrong problem.
      if (looking_at("\"\"\"")) fail("a key can't be a multi-line string");
      return basic_string();
    }
    if (c == '\'') {
      if (looking_at("'''")) fail("a key can't be a multi-line string");
      return literal_string();
    }
    const std::size_t start = p_;
    while (is_bare(peek())) ++p_;
    // An empty bare key is refused, while the quoted key "" is allowed and takes the branch above.
    if (p_ == start) fail(at_end() || at_newline() ? "expected a key" : "invalid character in a key");
    return std::string(s_.substr(start, p_ - start));
  }

  Value value(int depth) {
    // key_value starts at depth 0 and each bracket adds one, so a scalar inside 128 brackets is
    // still read and one inside 129 is refused.
    if (depth > kMaxDepth) fail("arrays and inline tables are nested too deeply");
    const std::size_t start = p_;
    Value v;
    const char c = peek();
    if (c == '"') {
      v.type = Type::string;
      v.text = looking_at("\"\"\"") ? multiline_basic() : basic_string();
    } else if (c == '\'') {
      v.type = Type::string;
      v.text = looking_at("'''") ? multiline_literal() : literal_string();
    } else if (looking_at("true")) {
      v.type = Type::boolean;
      v.boolean = true;
      p_ += 4;
    } else if (looking_at("false")) {
      v.type = Type::boolean;
      p_ += 5;
    } else if (c == '[') {
      // Arrays and inline tables return early: their text is kept in their items, not in `raw`.
      // Stray text behind them is left to whatever reads on after the value.
      array(v, depth);
      return v;
    } else if (c == '{') {
      inline_table(v, depth);
      return v;
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      number_or_date(v);
    } else {
      fail(at_end() || at_newline() ? "expected a value" : "invalid value");
    }
    // The value has to end here. This refuses "truex", and letters that follow a date or a closing
    // quote directly.
    if (is_bare(peek()) || peek() == '.') fail("invalid value");
    v.raw = std::string(s_.substr(start, p_ - start));
    return v;
  }

  void array(Value& v, int depth) {
    v.type = Type::array;
    ++p_;
    // `pre` holds the blank space already read before an item whose existence isn't known yet. It
    // goes to the next item's prefix, or to `trailing` if the bracket closes first.
    std::string pre = array_space();
    if (peek() == ']') {
      ++p_;
      v.trailing = std::move(pre);
      return;
    }
    while (true) {
      ArrayItem item;
      item.prefix = std::move(pre);
      item.value = value(depth + 1);
      // Without a trailing comma, the space before "]" is the suffix of the last item. In "[ 1, 2
      // ]" the items have the prefix " " each, and only the second has the suffix " ".
      item.suffix = array_space();
      v.items.push_back(std::move(item));
      if (peek() == ',') {
        ++p_;
        pre = array_space();
        if (peek() == ']') {
          ++p_;
          v.trailing_comma = true;
          v.trailing = std::move(pre);
          return;
        }
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return;
      }
      fail("expected \",\" or \"]\" in the array");
    }
  }

  void inline_table(Value& v, int depth) {
    v.type = Type::table;
    ++p_;
    // Uses spaces(), not array_space(), so line breaks and comments aren't accepted between the
    // pairs. An array inside the inline table may still span lines, as it reads its own blanks.
    std::string pre = spaces();
    if (peek() == '}') {
      ++p_;
      v.trailing = std::move(pre);
      return;
    }
    while (true) {
      InlineEntry e;
      e.prefix = std::move(pre);
      const std::size_t start = p_;
      // An empty table has already returned, so a closing brace at this point can only follow a
      // comma.
      if (peek() == '}') fail("a trailing comma isn't allowed in an inline table");
      key_parts(e.key, start);
      e.key.raw = std::string(s_.substr(start, e.key.parts.back().end));
      const std::size_t sep = p_;
      skip_ws();
      if (peek() != '=') fail("expected \"=\" after the key");
      ++p_;
      skip_ws();
      e.sep = std::string(s_.substr(sep, p_ - sep));
      e.value = value(depth + 1);
      e.suffix = spaces();
      v.entries.push_back(std::move(e));
      if (peek() == ',') {
        ++p_;
        pre = spaces();
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return;
      }
      fail(at_newline() ? "an inline table must stay on one line" : "expected \",\" or \"}\" in the inline table");
    }
  }

  // Strings ------------------------------------------------------------

  void escape(std::string& out) {
    // Errors point to the backslash, not to the character at which the escape went wrong.
    const std::size_t at = p_;
    ++p_;  // backslash
    const char c = peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        const int n = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 0; i < n; ++i) {
          const char h = peek();
          if (!is_hex(h)) fail_at(at, fmt::format("\\{} needs {} hexadecimal digits", c, n));
          // Setting bit 0x20 turns an upper-case letter into lower case, so both 'F' and 'f' give
          // 15. Eight digits fill the 32 bits exactly and can't overflow.
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++p_;
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
          fail_at(at, "the escape isn't a Unicode scalar value");
        }
        append_utf8(out, cp);
        return;
      }
      default:
        fail_at(at, "invalid escape sequence");
    }
  }

  std::string basic_string() {
    ++p_;
    std::string out;
    while (true) {
      // Line breaks are tested before control characters, so a string left open gives
      // "unterminated" rather than a complaint about its line break.
      if (at_end() || at_newline()) fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      if (is_control(c)) fail("control characters must be escaped in strings");
      out += c;
      ++p_;
    }
  }

  // At a closing triple quote: up to two more quotes belong to the string.
  std::string close_multiline(std::string& out, char quote) {
    // Any run of three or more quotes closes the string. Five quotes mean two in the text and
    // three that close it; six are refused.
    std::size_t q = 3;
    while (peek(q) == quote) ++q;
    if (q > 5) fail("too many quotes at the end of a multi-line string");
    out.append(q - 3, quote);
    p_ += q;
    // Empties the caller's string, which is fine only because both callers return at once.
    return std::move(out);
  }

  std::string multiline_basic() {
    p_ += 3;
    // A line break directly after the opening quotes isn't part of the string.
    if (at_newline()) newline();
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated multi-line string");
      const char c = peek();
      if (c == '"' && looking_at("\"\"\"")) return close_multiline(out, '"');
      if (c == '\\') {
        std::size_t j = p_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        // Blanks may stand between the backslash and the line break. If anything else follows
        // them, escape() gets the backslash and refuses it.
        if (j < s_.size() && (s_[j] == '\n' || s_[j] == '\r')) {
          // A backslash at the end of a line trims the line break and the
          // blank space that follows.
          p_ = j;
          while (true) {
            skip_ws();
            if (!at_newline()) break;
            newline();
          }
          continue;
        }
        escape(out);
        continue;
      }
      if (at_newline()) {
        newline();
        // "\r\n" is stored as "\n" in the value. The text as written is still kept in `raw`, so
        // rendering isn't affected.
        out += '\n';
        continue;
      }
      if (is_control(c)) fail("control characters must be escaped in strings");
      out += c;
      ++p_;
    }
  }

  std::string literal_string() {
    ++p_;
    const std::size_t start = p_;
    while (true) {
      if (at_end() || at_newline()) fail("unterminated string");
      const char c = peek();
      if (c == '\'') break;
      if (is_control(c)) fail("control characters aren't allowed in literal strings");
      ++p_;
    }
    // No escapes exist here, so the content is copied as it stands, backslashes included.
    std::string out(s_.substr(start, p_ - start));
    ++p_;
    return out;
  }

  std::string multiline_literal() {
    p_ += 3;
    if (at_newline()) newline();
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated multi-line string");
      const char c = peek();
      if (c == '\'' && looking_at("'''")) return close_multiline(out, '\'');
      // Has to come before the control character test, which would refuse the line break itself.
      if (at_newline()) {
        newline();
        out += '\n';
        continue;
      }
      if (is_control(c)) fail("control characters aren't allowed in literal strings");
      out += c;
      ++p_;
    }
  }

  // Numbers, dates and times ------------------------------------------

  int fixed_digits(int n, std::string_view what) {
    // Takes exactly n digits; one digit too many is caught by whatever is expected next.
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!is_digit(peek())) fail(fmt::format("invalid {}", what));
      v = v * 10 + (peek() - '0');
      ++p_;
    }
    return v;
  }

  void expect(char c, std::string_view what) {
    if (peek() != c) fail(fmt::format("invalid {}", what));
    ++p_;
  }

  Time time_of_day() {
    const std::size_t at = p_;
    Time t;
    t.hour = fixed_digits(2, "time");
    expect(':', "time");
    t.minute = fixed_digits(2, "time");
    expect(':', "time");
    t.second = fixed_digits(2, "time");
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail("invalid fractional seconds");
      int n = 0;
      while (is_digit(peek())) {
        // Digits after the ninth are read but dropped, not rounded. Fewer are filled up with zeros
        // below: ".5" starts as 5 and is multiplied by ten eight times, giving 500000000.
        if (n < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(peek() - '0');
        ++n;
        ++p_;
      }
      for (; n < 9; ++n) t.nanosecond *= 10;
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) fail_at(at, "the time is out of range");
    return t;
  }

  void number_or_date(Value& v) {
    // Dates and times also begin with digits, so they are recognised by shape first: four digits
    // and "-", or two digits and ":". Everything else is read as a number.
    const bool date = is_digit(peek()) && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) &&
                      peek(4) == '-';
    const bool time = is_digit(peek()) && is_digit(peek(1)) && peek(2) == ':';
    if (date) return date_time(v);
    if (time) {
      v.type = Type::local_time;
      v.datetime.time = time_of_day();
      return;
    }
    number(v);
  }

  void date_time(Value& v) {
    const std::size_t at = p_;
    Date d;
    d.year = fixed_digits(4, "date");
    expect('-', "date");
    d.month = fixed_digits(2, "date");
    expect('-', "date");
    d.day = fixed_digits(2, "date");
    // The month is tested before the day, and days_in is called only once the month is known to be
    // in range.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month)) {
      fail_at(at, "the date is out of range");
    }
    v.datetime.date = d;
    v.type = Type::local_date;
    const bool t = (peek() == 'T' || peek() == 't');
    // A space counts as the separator only if a time seems to follow. In "2024-01-01 # note" the
    // value stays a plain date, and the space goes to the trailer.
    const bool space = peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':';
    if (!t && !space) return;
    ++p_;
    v.datetime.time = time_of_day();
    v.type = Type::local_datetime;
    if (peek() == 'Z' || peek() == 'z') {
      ++p_;
      v.datetime.offset_minutes = 0;
      v.type = Type::offset_datetime;
    } else if (peek() == '+' || peek() == '-') {
      const int sign = peek() == '-' ? -1 : 1;
      const std::size_t oat = p_;
      ++p_;
      const int h = fixed_digits(2, "offset");
      expect(':', "offset");
      const int m = fixed_digits(2, "offset");
      if (h > 23 || m > 59) fail_at(oat, "the offset is out of range");
      // The sign covers hours and minutes alike: "-05:30" gives -(5 * 60 + 30) = -330.
      v.datetime.offset_minutes = sign * (h * 60 + m);
      v.type = Type::offset_datetime;
    }
  }

  void number(Value& v) {
    const std::size_t start = p_;
    while (is_bare(peek()) || peek() == '.' || peek() == '+') ++p_;
    // The token is cut off first and checked afterwards. It takes signs and letters at any place,
    // so "1-2" arrives here whole and is refused by digits_ok.
    const std::string_view tok = s_.substr(start, p_ - start);
    const bool signed_ = tok.starts_with('+') || tok.starts_with('-');
    const std::string_view body = signed_ ? tok.substr(1) : tok;
    if (body == "inf" || body == "nan") {
      v.type = Type::floating;
      v.floating = body == "inf" ? std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::quiet_NaN();
      if (tok.starts_with('-')) v.floating = -v.floating;
      return;
    }
    // Must come before the search for an exponent, because "e" is a plain digit in "0x1e5".
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) fail_at(start, "a sign isn't allowed before a hexadecimal, octal or binary integer");
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      const std::string_view digits = body.substr(2);
      auto* pred = base == 16 ? &is_hex : base == 8 ? &is_oct : &is_bin;
      if (!digits_ok(digits, pred)) fail_at(start, "invalid integer");
      std::uint64_t n = 0;
      for (char c : digits) {
        if (c == '_') continue;
        const auto d = static_cast<std::uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        // Tests whether n * base + d would pass the largest signed value without computing it,
        // since the product itself could overflow.
        if (n > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / base) {
          fail_at(start, "the integer doesn't fit in 64 bits");
        }
        n = n * base + d;
      }
      v.type = Type::integer;
      v.integer = static_cast<std::int64_t>(n);
      return;
    }
    // Decimal: an integer part, then an optional fraction and exponent.
    const std::size_t dot = body.find('.');
    const std::size_t exp = body.find_first_of("eE");
    // npos is the largest size_t, so the minimum is whichever mark comes first, or the whole body
    // if there is none.
    const std::size_t int_end = std::min(dot, exp);
    const std::string_view int_part = body.substr(0, int_end);
    if (!digits_ok(int_part, &is_digit)) fail_at(start, "invalid number");
    // Checked on the integer part alone, so "0" and "0.5" pass while "01" and "00.5" don't.
    if (int_part.size() > 1 && int_part[0] == '0') fail_at(start, "leading zeros aren't allowed");
    if (dot == std::string_view::npos && exp == std::string_view::npos) {
      std::uint64_t n = 0;
      // A negative number may go one further: 9223372036854775808 is refused on its own but read
      // with a minus sign.
      const std::uint64_t limit =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (tok[0] == '-' ? 1 : 0);
      for (char c : int_part) {
        if (c == '_') continue;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (limit - d) / 10) fail_at(start, "the integer doesn't fit in 64 bits");
        n = n * 10 + d;
      }
      v.type = Type::integer;
      // Negating while still unsigned avoids overflow at the lowest value, whose positive
      // counterpart has no signed form.
      v.integer = tok[0] == '-' ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
      return;
    }
    if (dot != std::string_view::npos) {
      // A dot inside the exponent, as in "1e5.0", is refused.
      if (exp != std::string_view::npos && exp < dot) fail_at(start, "invalid number");
      const std::string_view frac = body.substr(dot + 1, exp == std::string_view::npos ? exp : exp - dot - 1);
      // At least one digit is needed after the dot, so "1." and "1.e3" are refused.
      if (!digits_ok(frac, &is_digit)) fail_at(start, "invalid number");
    }
    if (exp != std::string_view::npos) {
      std::string_view e = body.substr(exp + 1);
      if (e.starts_with('+') || e.starts_with('-')) e.remove_prefix(1);
      if (!digits_ok(e, &is_digit)) fail_at(start, "invalid number");
    }
    std::string clean;
    for (char c : tok) {
      if (c != '_' && c != '+') clean += c;
      // std::from_chars doesn't accept a leading plus, so that one is dropped, but it does accept
      // one in the exponent. "+1_0.5e+3" becomes "10.5e+3".
      if (c == '+' && !clean.empty()) clean += c;  // the exponent's sign
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (ec == std::errc::result_out_of_range) fail_at(start, "the float is out of range");
    // The number must use up the whole cleaned text; stopping early counts as an error.
    if (ec != std::errc() || ptr != clean.data() + clean.size()) fail_at(start, "invalid number");
    v.type = Type::floating;
    v.floating = d;
  }

  std::string_view s_;
  // Byte offset of the next unread character. Reading moves it forward; key_parts also sets it
  // back over blanks that don't belong to the key.
  std::size_t p_ = 0;
};

Result<Document> Document::parse(std::string_view text) {
  // Declared outside the try block, because the handler needs its text to turn the offset into a
  // line and a column.
  Parser parser(text);
  Document doc;
  try {
    doc = parser.run();
  } catch (const Failure& f) {
    ParseFailure pf{parser.line_of(f.at), parser.column_of(f.at), f.reason};
    // The message has to be built before the failure is moved into the error.
    const auto msg = fmt::format("TOML parse error at line {}, column {}: {}", pf.line, pf.column, pf.reason);
    return std::unexpected(base::Error::typed(std::move(pf), msg));
  }
  // The entries are correct TOML syntax by now. rebuild() makes the tree from them and can still
  // refuse the document, for instance for a key set twice.
  if (auto r = doc.rebuild(); !r) return std::unexpected(std::move(r).error());
  return doc;
}

}  // namespace quillet::toml
