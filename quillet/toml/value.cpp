/*
 * Builds TOML values and keys from plain C++ data, adds items to arrays, and turns values back
 * into text. The factories fill both the typed field and the text in `raw`, while arrays and
 * inline tables keep their text in pieces around nested values. `render_to` joins those pieces
 * recursively and never formats a scalar again, so the two forms must be set together. Keys carry
 * offsets into their own `raw`, which have to move whenever that text is cut.
 */
#include "quillet/toml/value.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quillet::toml {

std::string_view type_name(Type t) {
  switch (t) {
    case Type::string: return "string";
    case Type::integer: return "integer";
    case Type::floating: return "float";
    case Type::boolean: return "boolean";
    case Type::offset_datetime: return "offset date-time";
    case Type::local_datetime: return "local date-time";
    case Type::local_date: return "local date";
    case Type::local_time: return "local time";
    case Type::array: return "array";
    case Type::table: return "table";
  }
  return "value";
}

// Only ASCII letters, digits, `_` and `-` pass, whatever the locale. An empty name fails too, so
// the key builders write it as `""`.
bool is_bare_key(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quote_basic(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // A whole number may format without a point or exponent, and TOML would read it back as an
  // integer: `3` becomes `3.0`, while `1e+30` stays.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string format_datetime(const Datetime& d) {
  std::string out;
  if (d.date) out += fmt::format("{:04}-{:02}-{:02}", d.date->year, d.date->month, d.date->day);
  if (d.date && d.time) out += 'T';
  if (d.time) {
    out += fmt::format("{:02}:{:02}:{:02}", d.time->hour, d.time->minute, d.time->second);
    if (d.time->nanosecond != 0) {
      // Padding to nine digits keeps the leading zeros: 5000 gives `000005000`, then `.000005`.
      // The nonzero test above guarantees a digit that stops the trimming.
      std::string frac = fmt::format("{:09}", d.time->nanosecond);
      while (frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
  }
  if (d.offset_minutes) {
    const int m = *d.offset_minutes;
    if (m == 0) {
      out += 'Z';
    } else {
      // The sign is written apart, since dividing a negative offset would make both hours and
      // minutes negative: -330 gives `-05:30`.
      const int a = m < 0 ? -m : m;
      out += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return out;
}

Key Key::simple(std::string_view name) {
  Key k;
  k.raw = is_bare_key(name) ? std::string(name) : quote_basic(name);
  k.parts.push_back(KeyPart{std::string(name), 0, k.raw.size()});
  return k;
}

Key Key::dotted(const std::vector<std::string>& names) {
  Key k;
  for (const auto& n : names) {
    // Works as the separator test because even an empty name adds two quotes to `raw`. For `a` and
    // `b c` the text is `a."b c"`, with parts at 0 to 1 and 2 to 7, quotes included.
    if (!k.raw.empty()) k.raw += '.';
    const std::size_t begin = k.raw.size();
    k.raw += is_bare_key(n) ? n : quote_basic(n);
    k.parts.push_back(KeyPart{n, begin, k.raw.size()});
  }
  return k;
}

std::vector<std::string> Key::names() const {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

Key Key::drop_front(std::size_t n) const {
  // A count that would leave no part returns the key unchanged, so the result is not empty unless
  // this key is.
  if (n == 0 || n >= parts.size()) return *this;
  Key k;
  const std::size_t begin = parts[n].begin;
  const std::size_t end = parts.back().end;
  k.raw = raw.substr(begin, end - begin);
  for (std::size_t i = n; i < parts.size(); ++i) {
    // Offsets shift with the cut: dropping one part of `a."b c".d` starts at 2, so `d` moves from
    // 8 to 6.
    k.parts.push_back(KeyPart{parts[i].name, parts[i].begin - begin, parts[i].end - begin});
  }
  return k;
}

Value Value::of_string(std::string_view s) {
  Value v;
  v.type = Type::string;
  v.text = std::string(s);
  v.raw = quote_basic(s);
  return v;
}

Value Value::of_integer(std::int64_t i) {
  Value v;
  v.type = Type::integer;
  v.integer = i;
  v.raw = fmt::format("{}", i);
  return v;
}

Value Value::of_float(double d) {
  Value v;
  v.type = Type::floating;
  v.floating = d;
  v.raw = format_float(d);
  return v;
}

Value Value::of_bool(bool b) {
  Value v;
  v.type = Type::boolean;
  v.boolean = b;
  v.raw = b ? "true" : "false";
  return v;
}

Value Value::of_datetime(const Datetime& d) {
  Value v;
  if (d.date && d.time) {
    v.type = d.offset_minutes ? Type::offset_datetime : Type::local_datetime;
  } else {
    v.type = d.date ? Type::local_date : Type::local_time;
  }
  v.datetime = d;
  v.raw = format_datetime(d);
  return v;
}

Value Value::of_array(std::vector<Value> items) {
  Value v;
  v.type = Type::array;
  // Appending one by one gives the default spacing, `[1, 2]`.
  for (auto& item : items) v.push_back(std::move(item));
  return v;
}

Value Value::of_inline_table(std::vector<std::pair<std::string, Value>> entries) {
  Value v;
  v.type = Type::table;
  for (auto& [name, value] : entries) {
    v.entries.push_back(InlineEntry{" ", Key::simple(name), " = ", std::move(value), ""});
  }
  // Gives `{ a = 1, b = 2 }`; with no entries the result is `{}`.
  if (!v.entries.empty()) v.entries.back().suffix = " ";
  return v;
}

namespace {

// The line break and indentation in front of an item, without any comment.
std::string layout_of(const std::string& prefix) {
  // Cutting at the last line break drops comments on earlier lines: a break, `# note`, a break and
  // two spaces leave one break and two spaces.
  const auto nl = prefix.rfind('\n');
  if (nl == std::string::npos) return prefix;
  const bool crlf = nl > 0 && prefix[nl - 1] == '\r';
  return (crlf ? "\r\n" : "\n") + prefix.substr(nl + 1);
}

}  // namespace

void Value::push_back(Value v) {
  if (items.empty()) {
    // The first item: spaces before "]" stay before "]".
    items.push_back(ArrayItem{"", std::move(v), std::move(trailing)});
    // A moved-from string has no guaranteed content, so it is emptied explicitly; otherwise the
    // text could be rendered twice.
    trailing.clear();
    trailing_comma = false;
    return;
  }
  // This reference dies when `items` grows at the end, so everything needed from the old last item
  // is taken before that.
  ArrayItem& last = items.back();
  std::string layout = layout_of(last.prefix);
  // A lone item shows no separator style, so `[1]` becomes `[1, 2]`; from two items on, a tight
  // `[1,2]` stays tight.
  if (items.size() == 1 && layout.empty()) layout = " ";
  std::string prefix;
  std::string suffix;
  if (trailing_comma) {
    // The rest of the last item's line (a comment after its comma) stays
    // on that line; the new item starts on a line of its own.
    const auto k = trailing.find_first_of("\r\n");
    // With `1, # one` on its own line, ` # one` moves into the new item's prefix and the break
    // before `]` stays in `trailing`. `trailing_comma` stays set, so the new item gets a comma as
    // well.
    if (k != std::string::npos && layout.find('\n') != std::string::npos) {
      prefix = trailing.substr(0, k) + layout;
      trailing.erase(0, k);
    } else {
      prefix = std::move(layout);
    }
  } else {
    // What stood between the old last item and "]" now follows the new one.
    prefix = std::move(layout);
    // Left in place, a line break before `]` would end up before the new comma.
    suffix = std::move(last.suffix);
    last.suffix.clear();
  }
  items.push_back(ArrayItem{std::move(prefix), std::move(v), std::move(suffix)});
}

void Value::render_to(std::string& out) const {
  switch (type) {
    case Type::array:
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i].prefix;
        items[i].value.render_to(out);
        out += items[i].suffix;
      }
      if (trailing_comma) out += ',';
      out += trailing;
      out += ']';
      return;
    case Type::table:
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        const auto& e = entries[i];
        out += e.prefix;
        out += e.key.raw;
        out += e.sep;
        e.value.render_to(out);
        out += e.suffix;
      }
      out += trailing;
      out += '}';
      return;
    default:
      // Scalars come from `raw` alone; changing `integer` or `text` by itself does not alter the
      // output.
      out += raw;
  }
}

std::string Value::render() const {
  std::string out;
  render_to(out);
  return out;
}

}  // namespace quillet::toml
