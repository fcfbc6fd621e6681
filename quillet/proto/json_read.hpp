// Reading JSON that comes from outside: the text into a generic value that
// keeps integers apart from fractions and marks objects that name a member
// twice, then typed readers over it with exact range checks.
//
// A member given twice makes its object unreadable wherever it sits: nested
// objects with a repeat are replaced by a discarded value, which every typed
// reader refuses; the outermost object keeps the repeated names in
// `root_repeats` so that its reader can decide (and name the member).
//
// Records read by name, in any order, unknown members ignored; or as an array
// of their members in declaration order, trailing defaulted members left out.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/base/error.hpp"

namespace quillet::proto {

// Where reading stopped: a message and the 1-based line with the column in
// bytes from the line's start (line 0: no position).
struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "message at line L column C", or the message alone without a position.
  [[nodiscard]] std::string text() const;
};

struct JsonDocument {
  nlohmann::json value;
  // Member names the outermost object gave more than once (its first value kept).
  std::vector<std::string> root_repeats;
};

// Whole text, one value, whitespace around it; nesting is bounded.
inline constexpr std::size_t kMaxJsonDepth = 128;
[[nodiscard]] std::expected<JsonDocument, JsonReadError> read_json(std::string_view text);
// The position just past byte `offset` of `text`, as JsonReadError counts it.
[[nodiscard]] JsonReadError json_error_at(std::string message, std::string_view text, std::size_t offset);

// "a string", "an integer" …: what a reader found, for error texts.
[[nodiscard]] std::string_view json_kind(const nlohmann::json& v);

// ---- typed readers: JsonRead<T>::read(value) -> Result<T> ----

template <class T>
struct JsonRead;

template <class T>
[[nodiscard]] base::Result<T> read_json_value(const nlohmann::json& v) {
  return JsonRead<T>::read(v);
}

[[nodiscard]] base::Result<std::uint64_t> read_json_unsigned(const nlohmann::json& v, std::uint64_t max);
[[nodiscard]] base::Result<std::int64_t> read_json_signed(const nlohmann::json& v, std::int64_t min,
                                                          std::int64_t max);
// Any number, to the nearest float; past the float range it rounds to an
// infinity as IEEE arithmetic does.
[[nodiscard]] float json_number_to_float(double d);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct JsonRead<T> {
  static base::Result<T> read(const nlohmann::json& v) {
    auto n = read_json_unsigned(v, std::numeric_limits<T>::max());
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<T>(*n);
  }
};
template <std::signed_integral T>
struct JsonRead<T> {
  static base::Result<T> read(const nlohmann::json& v) {
    auto n = read_json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<T>(*n);
  }
};
template <>
struct JsonRead<float> {
  static base::Result<float> read(const nlohmann::json& v);
};
template <>
struct JsonRead<bool> {
  static base::Result<bool> read(const nlohmann::json& v);
};
template <>
struct JsonRead<std::string> {
  static base::Result<std::string> read(const nlohmann::json& v);
};
template <class T>
struct JsonRead<std::vector<T>> {
  static base::Result<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return base::fail("invalid type: {}, expected a sequence", json_kind(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto item = JsonRead<T>::read(e);
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};
// null reads as none.
template <class T>
struct JsonRead<std::optional<T>> {
  static base::Result<std::optional<T>> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto item = JsonRead<T>::read(v);
    if (!item) return std::unexpected(std::move(item).error());
    return std::optional<T>(std::move(*item));
  }
};

// One record's members, from an object or from an array in declaration order.
class JsonRecord {
 public:
  // The array form's members start at element `first` (after a tag).
  [[nodiscard]] static base::Result<JsonRecord> open(const nlohmann::json& v, std::string_view type,
                                                     std::size_t first = 0);
  // A member that must be there.
  template <class T>
  [[nodiscard]] base::Result<T> required(std::string_view name) {
    const nlohmann::json* v = next(name);
    if (!v) return base::fail("missing field `{}`", name);
    return member<T>(name, *v);
  }
  // A member that may be left out.
  template <class T>
  [[nodiscard]] base::Result<T> or_default(std::string_view name, T fallback) {
    const nlohmann::json* v = next(name);
    if (!v) return fallback;
    return member<T>(name, *v);
  }
  // The array form has no elements left over.
  [[nodiscard]] base::Result<void> finish() const;
  [[nodiscard]] bool is_array() const { return array_; }

 private:
  JsonRecord(const nlohmann::json& v, std::string_view type, std::size_t first)
      : value_(&v), type_(type), array_(v.is_array()), index_(first) {}
  const nlohmann::json* next(std::string_view name);
  template <class T>
  base::Result<T> member(std::string_view name, const nlohmann::json& v) {
    auto r = JsonRead<T>::read(v);
    if (!r) return std::unexpected(std::move(r).error().context(fmt::format("field `{}`", name)));
    return r;
  }

  const nlohmann::json* value_;
  std::string_view type_;
  bool array_;
  std::size_t index_;  // array form: the next element
};

// A name-or-number enumeration: one of `names` (exact bytes) gives its
// position; an integer up to 4294967295 gives itself, also past the names.
[[nodiscard]] base::Result<std::uint32_t> read_json_name_or_number(const nlohmann::json& v,
                                                                   std::span<const std::string_view> names);

}  // namespace quillet::proto
