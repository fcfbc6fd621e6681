/*
 * Appends JSON straight to the caller's string, with two flags standing in for a nesting stack. A
 * value first goes through before_value, which writes a comma when a sibling came before it, and
 * then sets need_comma_ for whatever follows; opening a container or writing a key clears that
 * flag. Begin and end calls must therefore be balanced by the caller, and an object member's value
 * must follow its key directly. A text that can't be written only clears ok_ and writing goes on,
 * so ok() belongs after the last call.
 */
#include "quillet/proto/json_write.hpp"

#include <charconv>
#include <cmath>

#include "quillet/base/utf8.hpp"

namespace quillet::proto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Unsigned, so that bytes from 0x80 up don't compare as negative: UTF-8 sequences pass through
// unescaped.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u00";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

}  // namespace

// The check comes before the opening quote, so a refused text leaves `out` unchanged.
bool append_json_string(std::string& out, std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // Copies the plain stretch since the last escape in one go: for a"b it appends a, then the
    // escape, and the call after the loop adds b.
    out.append(text.substr(run, i - run));
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
  return true;
}

void JsonWriter::before_value() {
  if (need_comma_ && !after_key_) out_ += ',';
  after_key_ = false;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  out_ += '"';
  out_.append(name);
  out_ += "\":";
  need_comma_ = false;
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  if (!append_json_string(out_, text)) ok_ = false;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  // Before before_value, because null() calls it too and a second call would write a second comma.
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  before_value();
  try {
    // dump returns its whole text before the append, so a throw leaves no partial value behind.
    out_ += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    ok_ = false;  // a text that isn't UTF-8
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace quillet::proto
