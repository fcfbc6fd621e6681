// The CBOR subset of the wire: a writer that always uses definite lengths and
// the shortest integer forms, and a reader that accepts any valid form and
// checks every length against the bytes that remain before it trusts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/proto/decode_error.hpp"

namespace quillet::proto {

// Appends items to a growable buffer. Writing to memory cannot fail.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u64(std::uint64_t v) { head(0, v); }
  void i64(std::int64_t v);
  void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void f32(float v);
  void text(std::string_view s);
  void bytes(ByteView b);
  void array(std::uint64_t n) { head(4, n); }
  void map(std::uint64_t n) { head(5, n); }

  [[nodiscard]] Bytes& buffer() { return out_; }

 private:
  void head(std::uint8_t major, std::uint64_t arg);
  Bytes& out_;
};

// A view of the input and a position in it. Decoded strings and byte strings
// are views into the input: the caller copies them once into its value.
class Reader {
 public:
  explicit Reader(ByteView input, std::size_t position = 0) : in_(input), pos_(position) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  void set_position(std::size_t p) { pos_ = p; }
  [[nodiscard]] ByteView input() const { return in_; }
  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= in_.size(); }

  // The item type name of the next item ("u32", "indefinite array", "0x1c" ...).
  [[nodiscard]] Decoded<std::string> type_name() const;
  [[nodiscard]] bool next_is_null_or_undefined() const;
  [[nodiscard]] bool next_is_break() const;
  // Consumes a break byte; the caller has checked that one is next.
  void consume_break() { ++pos_; }

  [[nodiscard]] Decoded<std::uint64_t> u64();
  [[nodiscard]] Decoded<std::uint32_t> u32();
  [[nodiscard]] Decoded<std::uint16_t> u16();
  [[nodiscard]] Decoded<std::uint8_t> u8();
  [[nodiscard]] Decoded<std::int64_t> i64();
  [[nodiscard]] Decoded<std::int32_t> i32();
  [[nodiscard]] Decoded<std::int16_t> i16();
  // Any integer, unsigned or negative (variant numbers, logging).
  [[nodiscard]] Decoded<WideInt> integer();
  [[nodiscard]] Decoded<bool> boolean();
  [[nodiscard]] Decoded<float> f32();
  // Null or undefined.
  [[nodiscard]] Decoded<void> null();
  [[nodiscard]] Decoded<std::string_view> text();
  [[nodiscard]] Decoded<ByteView> bytes();
  // The element count of an array or map, none for an indefinite one.
  [[nodiscard]] Decoded<std::optional<std::uint64_t>> array();
  [[nodiscard]] Decoded<std::optional<std::uint64_t>> map();

  // Advances past one complete item of any type without building it.
  [[nodiscard]] Decoded<void> skip();

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;  // value, length or count; unused when indefinite
    bool indefinite;
  };
  // Reads the head of the item at pos_. Fails on truncation and on initial
  // bytes that CBOR does not assign.
  [[nodiscard]] Decoded<Head> head(std::string_view expected = "an item");
  [[nodiscard]] Decoded<std::uint64_t> unsigned_of(std::string_view target, std::uint64_t max);
  [[nodiscard]] Decoded<WideInt> signed_of(std::string_view target, WideInt min, WideInt max);
  [[nodiscard]] DecodeError mismatch(std::string_view expected) const;
  [[nodiscard]] Decoded<std::optional<std::uint64_t>> container(std::uint8_t major,
                                                                std::string_view expected);
  [[nodiscard]] Decoded<void> skip_indefinite_string(std::uint8_t major);

  ByteView in_;
  std::size_t pos_;
};

// Where the variant number of an encoded enum starts: after the header of an
// array (definite or indefinite); none for anything else or an empty buffer.
[[nodiscard]] std::optional<std::size_t> variant_index_position(ByteView encoded);
// The variant number of an encoded enum, for logging.
[[nodiscard]] std::optional<std::int64_t> read_top_level_variant(ByteView encoded);

namespace detail {
void log_skipped_item(ByteView element);
}

// Reads one element of a skippable enum: the value, nothing when the element
// is of a variant this version does not know, or an error. The element is
// decoded from a view of its own bytes, so error positions count from its start.
template <class T, class DecodeFn>
[[nodiscard]] Decoded<std::optional<T>> decode_skippable(Reader& r, DecodeFn&& decode) {
  const std::size_t start = r.position();
  if (auto s = r.skip(); !s) return std::unexpected(std::move(s).error());
  const ByteView element = r.input().subspan(start, r.position() - start);
  Reader sub(element);
  Decoded<T> v = decode(sub);
  if (v) return std::optional<T>(std::move(*v));
  DecodeError& e = v.error();
  if (e.kind == DecodeError::Kind::UnknownVariant && e.position.has_value() &&
      e.position == variant_index_position(element)) {
    detail::log_skipped_item(element);
    return std::optional<T>();
  }
  return std::unexpected(map_unknown_variant_error(std::move(e)));
}

}  // namespace quillet::proto
