// A compact JSON writer that appends straight to one string: members come out
// in the order they are written, text is checked as UTF-8 and escaped only
// where JSON requires it, 32-bit floats in their shortest form. Used where the
// exact text is part of a format (the console page's messages, status lines).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::proto {

class JsonWriter {
 public:
  // Appends to `out`, which the caller owns and may reserve.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // A member name: our own names, written as given.
  JsonWriter& key(std::string_view name);

  // A text; one that isn't UTF-8 spoils the writer (see ok()).
  JsonWriter& string(std::string_view text);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  // Shortest text that reads back as the same float; infinity and NaN as null.
  JsonWriter& f32(float v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A generic value: objects with their members sorted by name (how
  // nlohmann::json keeps them), non-finite numbers as null. Text that isn't
  // UTF-8 spoils the writer.
  JsonWriter& value(const nlohmann::json& v);
  // JSON text that is already whole and valid.
  JsonWriter& raw(std::string_view json);

  // Shorthands for a member and its value.
  JsonWriter& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& member_u64(std::string_view name, std::uint64_t v) { return key(name).u64(v); }

  // False once something couldn't be written: the text is then unusable.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  void before_value();

  std::string& out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  bool ok_ = true;
};

// The text as a JSON string literal, quotes included; none when it isn't UTF-8.
[[nodiscard]] bool append_json_string(std::string& out, std::string_view text);

}  // namespace quillet::proto
