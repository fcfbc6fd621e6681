// The error of every wire decoder: a kind with its payload, the byte position
// where it arose and an optional message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillet/base/error.hpp"

namespace quillet::proto {

// Wide enough for every CBOR integer, unsigned (up to 2^64 - 1) or negative
// (down to -2^64).
using WideInt = __int128;

[[nodiscard]] std::string wide_int_text(WideInt v);

struct DecodeError {
  enum class Kind : std::uint8_t {
    EndOfInput,
    InvalidChar,     // number: the code point read
    Utf8,
    Overflow,        // number: the value read
    TypeMismatch,    // detail: the item type's name
    TagMismatch,     // number: the tag found
    UnknownVariant,  // number: the variant number
    MissingValue,    // number: the field number
    Message,
    Custom,          // detail: the inner error's text
  };

  Kind kind = Kind::Message;
  WideInt number = 0;
  std::string detail;
  // Counted from the start of the buffer being decoded; absent when unknown.
  std::optional<std::size_t> position;
  std::string message;

  [[nodiscard]] static DecodeError end_of_input(std::optional<std::size_t> pos);
  [[nodiscard]] static DecodeError utf8(std::size_t pos);
  [[nodiscard]] static DecodeError overflow(WideInt value, std::size_t pos, std::string message);
  [[nodiscard]] static DecodeError type_mismatch(std::string type_name, std::size_t pos,
                                                 std::string message);
  [[nodiscard]] static DecodeError unknown_variant(WideInt number, std::size_t pos);
  [[nodiscard]] static DecodeError missing_value(std::size_t index, std::string name,
                                                 std::size_t record_start);
  [[nodiscard]] static DecodeError with_message(std::optional<std::size_t> pos, std::string message);

  // The display text ("unknown enum variant 9 at position 1" and the like).
  [[nodiscard]] std::string text() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Applies `f` to a decoded value, passing an error through.
template <class T, class F>
[[nodiscard]] auto map_decoded(Decoded<T>&& d, F&& f) -> Decoded<std::invoke_result_t<F, T&&>> {
  if (!d) return std::unexpected(std::move(d).error());
  return f(std::move(*d));
}

// An unknown-variant error becomes the error of a place where skipping is not
// allowed; every other error is returned unchanged.
[[nodiscard]] DecodeError map_unknown_variant_error(DecodeError e);

// The error as a value of the base error type; `find<DecodeError>()` gives it back.
[[nodiscard]] base::Error to_error(const DecodeError& e);

}  // namespace quillet::proto

template <>
struct fmt::formatter<quillet::proto::DecodeError> : fmt::formatter<std::string_view> {
  auto format(const quillet::proto::DecodeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
