/*
 * Builds decode errors and turns them into text. The factories fill the payload fields that belong
 * to their kind, and text() picks the fields to print by that same kind, so the two sides must
 * agree. The functions at the end convert a finished error and carry its text along.
 */
#include "quillet/proto/decode_error.hpp"

#include <algorithm>

namespace quillet::proto {

// Digits come out lowest first with the sign after them, and the reversal puts them in order: -12
// has the magnitude 11 + 1 = 12, collects "21-" and returns "-12".
std::string wide_int_text(WideInt v) {
  // The digit loop would leave an empty string for 0.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Work on the magnitude as unsigned so that -2^127 cannot overflow.
  unsigned __int128 m = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1
                                 : static_cast<unsigned __int128>(v);
  std::string out;
  while (m != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

DecodeError DecodeError::end_of_input(std::optional<std::size_t> pos) {
  return DecodeError{.kind = Kind::EndOfInput, .position = pos};
}

DecodeError DecodeError::utf8(std::size_t pos) {
  return DecodeError{.kind = Kind::Utf8, .position = pos};
}

DecodeError DecodeError::overflow(WideInt value, std::size_t pos, std::string message) {
  return DecodeError{
      .kind = Kind::Overflow, .number = value, .position = pos, .message = std::move(message)};
}

DecodeError DecodeError::type_mismatch(std::string type_name, std::size_t pos,
                                       std::string message) {
  return DecodeError{.kind = Kind::TypeMismatch,
                     .detail = std::move(type_name),
                     .position = pos,
                     .message = std::move(message)};
}

DecodeError DecodeError::unknown_variant(WideInt number, std::size_t pos) {
  return DecodeError{.kind = Kind::UnknownVariant, .number = number, .position = pos};
}

// The field's name travels in message, and the position is where the enclosing record starts, not
// where the value was missed; text() words both accordingly.
DecodeError DecodeError::missing_value(std::size_t index, std::string name,
                                       std::size_t record_start) {
  return DecodeError{.kind = Kind::MissingValue,
                     .number = static_cast<WideInt>(index),
                     .position = record_start,
                     .message = std::move(name)};
}

DecodeError DecodeError::with_message(std::optional<std::size_t> pos, std::string message) {
  return DecodeError{.kind = Kind::Message, .position = pos, .message = std::move(message)};
}

std::string DecodeError::text() const {
  std::string out;
  switch (kind) {
    case Kind::EndOfInput: out = "end of input bytes"; break;
    case Kind::InvalidChar:
      out = fmt::format("invalid char {:#x}", static_cast<std::uint64_t>(number));
      break;
    case Kind::Utf8: out = "invalid utf-8"; break;
    case Kind::Overflow: out = wide_int_text(number) + " overflows target type"; break;
    case Kind::TypeMismatch: out = "unexpected type " + detail; break;
    case Kind::TagMismatch: out = "unexpected tag " + wide_int_text(number); break;
    case Kind::UnknownVariant: out = "unknown enum variant " + wide_int_text(number); break;
    // Returns early because the shared endings below would add the position and the name a second
    // time. Index 1, name "A::b" and start 4 give "missing value at index 1 (A::b) in map or array
    // starting at position 4".
    case Kind::MissingValue: {
      out = "missing value at index " + wide_int_text(number);
      if (!message.empty()) out += " (" + message + ")";
      if (position) out += fmt::format(" in map or array starting at position {}", *position);
      return out;
    }
    case Kind::Message: out = "decode error"; break;
    case Kind::Custom: out = detail; break;
  }
  // An overflow of 300 at position 2 with the message "m" reads "300 overflows target type at
  // position 2: m".
  if (position) out += fmt::format(" at position {}", *position);
  if (!message.empty()) out += ": " + message;
  return out;
}

// The result has the kind Message, so code further out that tests for UnknownVariant no longer
// matches it. The variant number survives only inside the message text.
DecodeError map_unknown_variant_error(DecodeError e) {
  if (e.kind != DecodeError::Kind::UnknownVariant) return e;
  std::string message =
      e.text() +
      ": an unknown variant where the protocol doesn't allow skipping (see quillet_proto::cbor)";
  return DecodeError::with_message(e.position, std::move(message));
}

base::Error to_error(const DecodeError& e) { return base::Error::typed<DecodeError>(e, e.text()); }

}  // namespace quillet::proto
