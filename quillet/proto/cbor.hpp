// The CBOR subset of the wire: a writer that always uses definite lengths and
// the shortest integer forms, and a reader that accepts any valid form and
// checks every length against the bytes that remain before it trusts it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// The unsigned integer of N bytes (2, 4 or 8).
template <std::size_t N>
using UintOf = std::conditional_t<N == 2, std::uint16_t,
                                  std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>;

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

  // Quick forms, for the schema's decoders. Each reads one item of the kind
  // asked for and says only whether it could: no error is built, and a
  // refusal may leave the position anywhere. The caller then decodes again
  // from where it started through the forms above, which build the error.
  // They accept what those accept, except indefinite lengths (never written
  // by us), which they refuse.
  [[nodiscard, gnu::always_inline]] bool read_unsigned(std::uint64_t max, std::uint64_t& out) {
    return read_head(0, out) && out <= max;
  }
  [[nodiscard, gnu::always_inline]] bool read_signed(std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (at_end()) return false;
    const bool negative = (in_[pos_] >> 5) == 1;
    std::uint64_t arg = 0;
    if (!read_head(negative ? 1 : 0, arg) || arg > std::uint64_t{INT64_MAX}) return false;
    // -1 - arg cannot overflow once arg fits an int64.
    out = negative ? -1 - static_cast<std::int64_t>(arg) : static_cast<std::int64_t>(arg);
    return out >= min && out <= max;
  }
  [[nodiscard, gnu::always_inline]] bool read_bool(bool& out) {
    if (at_end() || (in_[pos_] | 1) != 0xF5) return false;
    out = in_[pos_++] == 0xF5;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool read_f32(float& out) {
    if (remaining() < 5 || in_[pos_] != 0xFA) return false;
    out = std::bit_cast<float>(load_be<4>(pos_ + 1));
    pos_ += 5;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool read_null() {
    if (!next_is_null_or_undefined()) return false;
    ++pos_;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool read_text(std::string_view& out) {
    ByteView b;
    if (!read_string(3, b)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return is_valid_text(out);
  }
  [[nodiscard, gnu::always_inline]] bool read_bytes(ByteView& out) { return read_string(2, out); }
  // The count of a definite array (major type 4) or map (5).
  [[nodiscard, gnu::always_inline]] bool read_count(std::uint8_t major, std::uint64_t& count) {
    return read_head(major, count);
  }

 private:
  // The head of a definite item of major type `major`, its argument in `arg`.
  [[nodiscard, gnu::always_inline]] bool read_head(std::uint8_t major, std::uint64_t& arg) {
    if (at_end()) return false;
    const std::uint8_t initial = in_[pos_];
    const std::uint8_t info = initial & 0x1F;
    if ((initial >> 5) != major || info > 27) return false;
    if (info < 24) {
      arg = info;
      ++pos_;
      return true;
    }
    const std::size_t extra = std::size_t{1} << (info - 24);
    if (remaining() < 1 + extra) return false;
    switch (extra) {
      case 1: arg = in_[pos_ + 1]; break;
      case 2: arg = load_be<2>(pos_ + 1); break;
      case 4: arg = load_be<4>(pos_ + 1); break;
      default: arg = load_be<8>(pos_ + 1); break;
    }
    pos_ += 1 + extra;
    return true;
  }
  [[nodiscard, gnu::always_inline]] bool read_string(std::uint8_t major, ByteView& out) {
    std::uint64_t n = 0;
    if (!read_head(major, n) || n > remaining()) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // The N bytes at `at` as a big-endian number; the caller checked they exist.
  template <std::size_t N>
  [[nodiscard]] UintOf<N> load_be(std::size_t at) const {
    UintOf<N> v;
    std::memcpy(&v, in_.data() + at, N);
    return std::byteswap(v);
  }
  // ASCII is checked here; anything else by the full UTF-8 check.
  [[nodiscard]] static bool is_valid_text(std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return is_valid_utf8_slow(s);
    return true;
  }
  [[nodiscard]] static bool is_valid_utf8_slow(std::string_view s);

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
