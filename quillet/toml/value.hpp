// The syntax of one TOML value as it stands in the text, with the spacing and
// comments around its parts, so that an untouched value renders byte for byte
// as it was read, and a new one renders in a plain default form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::toml {

enum class Type : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,
  table,
};

[[nodiscard]] std::string_view type_name(Type t);

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// One of the four date-time kinds: which parts are present tells which.
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int> offset_minutes;  // east of UTC; only with a date and a time
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

// A key as written: `raw` is its exact text (for a table header including the
// spaces inside the brackets); each part is one name of a dotted key.
struct KeyPart {
  std::string name;
  std::size_t begin = 0;  // offsets of the part's text within `raw`
  std::size_t end = 0;
};

struct Key {
  std::string raw;
  std::vector<KeyPart> parts;

  // A one-part key in its default form: bare when it can be, quoted otherwise.
  [[nodiscard]] static Key simple(std::string_view name);
  // A dotted key in its default form.
  [[nodiscard]] static Key dotted(const std::vector<std::string>& names);
  [[nodiscard]] std::vector<std::string> names() const;
  // The key without its first `n` parts, keeping the text of the rest.
  [[nodiscard]] Key drop_front(std::size_t n) const;
};

struct ArrayItem;
struct InlineEntry;

struct Value {
  Type type = Type::boolean;
  // Scalars: the exact source text, or the default form of a new value.
  std::string raw;
  std::string text;  // string
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  Datetime datetime;
  // Arrays: the items, whether a comma follows the last one, and the text
  // after the last item (or its comma) up to "]". Inline tables use
  // `entries` and `trailing` (the spaces inside "{ }" when empty).
  std::vector<ArrayItem> items;
  bool trailing_comma = false;
  std::string trailing;
  std::vector<InlineEntry> entries;

  [[nodiscard]] static Value of_string(std::string_view s);
  [[nodiscard]] static Value of_integer(std::int64_t i);
  [[nodiscard]] static Value of_float(double d);
  [[nodiscard]] static Value of_bool(bool b);
  [[nodiscard]] static Value of_datetime(const Datetime& d);
  [[nodiscard]] static Value of_array(std::vector<Value> items);
  [[nodiscard]] static Value of_inline_table(std::vector<std::pair<std::string, Value>> entries);

  // Appends an item, following the layout of the items already there
  // (their line breaks and indentation, a trailing comma).
  void push_back(Value v);

  [[nodiscard]] std::string render() const;
  void render_to(std::string& out) const;
};

struct ArrayItem {
  std::string prefix;  // spaces, line breaks and comments before the value
  Value value;
  std::string suffix;  // the same after it, up to the comma or "]"
};

struct InlineEntry {
  std::string prefix;  // spaces before the key
  Key key;
  std::string sep;  // from the key to the value, " = "
  Value value;
  std::string suffix;  // spaces up to "," or "}"
};

// The text of a string in basic quotes with the escapes TOML needs.
[[nodiscard]] std::string quote_basic(std::string_view s);
[[nodiscard]] std::string format_datetime(const Datetime& d);
[[nodiscard]] std::string format_float(double d);
[[nodiscard]] bool is_bare_key(std::string_view name);

}  // namespace quillet::toml
