/*
 * Parses JSON text into a document and reads typed values out of it with errors fit for a log.
 * read_json drives DocumentBuilder through nlohmann's SAX parser; the builder keeps the first of
 * any repeated members, notes the repeat and stops at the depth limit. Callers then walk the tree:
 * JsonRecord takes fields from an object by name or from an array by position, and the scalar
 * readers check type and range. A nested object with a repeat is stored as a discarded value,
 * which the readers report as an error.
 */
#include "quillet/proto/json_read.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

namespace quillet::proto {
namespace {

using json = nlohmann::json;

// Builds the value as nlohmann's own DOM builder does, noting members given
// twice and bounding the depth.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& name) {
    Open& o = stack_.back();
    // For {"a":1,"a":2} the first "a" gets a slot in the object; the second finds it there, marks
    // the object and has its 2 sent to scratch.
    if (o.value->contains(name)) {
      o.repeated = true;
      // Repeats in the root object are listed by name, once per name, so the caller can judge
      // them; nested ones spoil their object in close().
      if (stack_.size() == 1 &&
          std::find(doc_.root_repeats.begin(), doc_.root_repeats.end(), name) == doc_.root_repeats.end()) {
        doc_.root_repeats.push_back(name);
      }
      // A deque keeps earlier elements in place as it grows. That matters because a dropped value
      // may itself be an open object whose address is on the stack.
      scratch_.emplace_back();
      slot_ = &scratch_.back();  // the repeat's value is read and dropped
    } else {
      slot_ = &(*o.value)[name];
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
    // Kept as an offset; read_json turns it into a line and column.
    error_position_ = position;
    error_ = e.what();
    return false;
  }

  std::size_t error_position_ = 0;
  std::string error_;
  bool too_deep_ = false;

 private:
  struct Open {
    // Not owned: points into the document or into scratch_.
    json* value;
    bool repeated = false;
  };

  json* place(json v) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      return &doc_.value;
    }
    json& top = *stack_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      // The address holds while the element is open, since the array can't grow again until that
      // element is closed.
      return &top.back();
    }
    *slot_ = std::move(v);
    // Inside an object, key() has set slot_ just before this value, so a slot left over from a
    // nested object isn't reused.
    return slot_;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    // Tested before the value is placed. With a limit of 2, [[1]] would pass, and a third opening
    // bracket would find two open levels and stop.
    if (stack_.size() >= kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    json* p = place(std::move(v));
    stack_.push_back(Open{p});
    return true;
  }
  bool close() {
    const Open o = stack_.back();
    stack_.pop_back();
    // The stack is already popped, so an empty one means the root closed. The root keeps its
    // value, and a nested object with a repeat is replaced by the discarded marker.
    if (o.repeated && !stack_.empty()) *o.value = json(json::value_t::discarded);
    return true;
  }

  JsonDocument& doc_;
  std::vector<Open> stack_;
  json* slot_ = nullptr;
  std::deque<json> scratch_;
};

// nlohmann's message without its "[json.exception…] parse error at …: " prefix
// and without its "; last read: '…'" tail, which quotes the bad token: a line
// may carry a key, and errors are logged. The line and column say where.
std::string parse_error_message(std::string_view what) {
  const auto at = what.find(": ");
  if (at != std::string_view::npos) what.remove_prefix(at + 2);
  // If the tail is missing, find gives npos and substr keeps the whole rest.
  return std::string(what.substr(0, what.find("; last read:")));
}

}  // namespace

std::string JsonReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonReadError json_error_at(std::string message, std::string_view text, std::size_t offset) {
  // Clamped so that an offset past the end can't make substr throw.
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
  return JsonReadError{std::move(message), line, column};
}

std::expected<JsonDocument, JsonReadError> read_json(std::string_view text) {
  JsonDocument doc;
  DocumentBuilder builder(doc);
  bool parsed = false;
  try {
    // The last two arguments demand that nothing follows the value and treat comments as errors.
    parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // allocation; nlohmann reports syntax through the handler
    return std::unexpected(JsonReadError{e.what()});
  }
  if (parsed) return doc;
  // Comes first, because a stop at the depth limit doesn't go through parse_error and leaves
  // error_ empty.
  if (builder.too_deep_) return std::unexpected(JsonReadError{"nested too deeply"});
  return std::unexpected(json_error_at(parse_error_message(builder.error_), text, builder.error_position_));
}

std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    // The parser uses this type for numbers with a minus sign; others without a fraction or
    // exponent are unsigned.
    case json::value_t::number_integer: return "a negative integer";
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    case json::value_t::discarded: return "a map with a member given twice";
    case json::value_t::binary: break;
  }
  return "binary data";
}

base::Result<std::uint64_t> read_json_unsigned(const nlohmann::json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return base::fail("invalid value: integer `{}`, expected an integer up to {}", n, max);
    return n;
  }
  // True for unsigned numbers as well, so the unsigned case has to be handled before it.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n == 0) return 0;  // "-0"
    return base::fail("invalid value: integer `{}`, expected an integer from 0 to {}", n, max);
  }
  return base::fail("invalid type: {}, expected an integer", json_kind(v));
}

base::Result<std::int64_t> read_json_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned before the cast, so 2^63 is refused instead of turning negative. This
    // needs max to be zero or more.
    if (n > static_cast<std::uint64_t>(max)) {
      return base::fail("invalid value: integer `{}`, expected an integer from {} to {}", n, min, max);
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return base::fail("invalid value: integer `{}`, expected an integer from {} to {}", n, min, max);
    return n;
  }
  return base::fail("invalid type: {}, expected an integer", json_kind(v));
}

float json_number_to_float(double d) {
  // Halfway between the largest float and the next power of two: from there
  // on, round-to-nearest gives infinity; the cast itself would be undefined.
  constexpr double kOverflow = 0x1.ffffffp127;
  // Values just above the largest float but below the halfway point still go to the cast and round
  // down to it.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

base::Result<float> JsonRead<float>::read(const nlohmann::json& v) {
  if (v.is_number_float()) return json_number_to_float(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  return base::fail("invalid type: {}, expected a number", json_kind(v));
}

base::Result<bool> JsonRead<bool>::read(const nlohmann::json& v) {
  if (!v.is_boolean()) return base::fail("invalid type: {}, expected a boolean", json_kind(v));
  return v.get<bool>();
}

base::Result<std::string> JsonRead<std::string>::read(const nlohmann::json& v) {
  if (!v.is_string()) return base::fail("invalid type: {}, expected a string", json_kind(v));
  return v.get<std::string>();
}

base::Result<JsonRecord> JsonRecord::open(const nlohmann::json& v, std::string_view type, std::size_t first) {
  // Asked first, so that a repeated member gets its own message instead of a type error.
  if (v.is_discarded()) return base::fail("a member occurs twice in {}", type);
  if (!v.is_object() && !v.is_array()) return base::fail("invalid type: {}, expected {}", json_kind(v), type);
  return JsonRecord(v, type, first);
}

// In an array the name is ignored and the position advances, so callers must ask for the fields in
// their fixed order. A null result means the field is absent in either form.
const nlohmann::json* JsonRecord::next(std::string_view name) {
  if (array_) {
    if (index_ >= value_->size()) return nullptr;
    return &(*value_)[index_++];
  }
  const auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

// Surplus array elements fail: three elements with two taken gives "invalid length 3". Unread
// members of an object are let through.
base::Result<void> JsonRecord::finish() const {
  if (array_ && value_->size() > index_) {
    return base::fail("invalid length {}, expected {} with {} elements", value_->size(), type_, index_);
  }
  return {};
}

base::Result<std::uint32_t> read_json_name_or_number(const nlohmann::json& v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The position in names is the number, so the list must be ordered from 0 without gaps.
      if (names[i] == s) return static_cast<std::uint32_t>(i);
    }
    return base::fail("unknown variant `{}`, expected one of `{}`", s, fmt::join(names, "`, `"));
  }
  if (v.is_number_integer()) {
    // A number needn't have a name: 9 against five names returns 9. Negative ones and those above
    // 4294967295 fail.
    auto n = read_json_unsigned(v, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<std::uint32_t>(*n);
  }
  return base::fail("invalid type: {}, expected a name or a number", json_kind(v));
}

}  // namespace quillet::proto
