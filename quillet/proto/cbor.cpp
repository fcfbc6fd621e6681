/*
 * Writes and reads CBOR, the binary format of RFC 8949, one item at a time. Both directions rest
 * on a head routine for the initial byte and its argument: the writer picks the shortest form, the
 * reader accepts longer ones as well. A typed read checks the initial byte, consumes the head,
 * then checks the value, and on failure leaves the position at the start of the item, so a caller
 * can still name or skip it. Failures come back as values. skip() passes over a whole item, nested
 * ones included, without building anything from it.
 */
#include "quillet/proto/cbor.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "quillet/base/log.hpp"
#include "quillet/base/utf8.hpp"

namespace quillet::proto {
namespace {

const base::log::Target kLog{"quillet_proto::cbor"};

constexpr std::uint8_t kBreak = 0xFF;
// Stands for "until the break byte" among the counts in skip(). A definite count can't collide
// with it, since skip() refuses counts larger than the input left.
constexpr std::uint64_t kIndefinite = std::numeric_limits<std::uint64_t>::max();

// The name of the item type that starts with `initial`; `next` holds the bytes
// after it (used to tell a 64-bit negative integer beyond i64 from an i64).
std::string type_name_of(std::uint8_t initial, ByteView next) {
  // The top three bits are the major type; the low five hold a small argument, the width of a
  // following one (24 to 27), or 31 for indefinite length.
  const std::uint8_t major = initial >> 5;
  const std::uint8_t info = initial & 0x1F;
  const auto unknown = [&] { return fmt::format("{:#04x}", initial); };
  switch (major) {
    case 0:
      if (info <= 24) return "u8";
      if (info == 25) return "u16";
      if (info == 26) return "u32";
      if (info == 27) return "u64";
      return unknown();
    case 1:
      // A negative item means -1 - argument, so each width needs the next larger signed type: one
      // byte reaches -256, which no longer fits i8.
      if (info <= 23) return "i8";
      if (info == 24) return "i16";
      if (info == 25) return "i32";
      if (info == 26) return "i64";
      // The top bit of the eight-byte argument decides: with it set, -1 - argument lies below the
      // i64 range. If that byte is missing, "i64" is reported.
      if (info == 27) return (next.size() >= 1 && (next[0] & 0x80) != 0) ? "int" : "i64";
      return unknown();
    case 2:
      if (info == 31) return "indefinite bytes";
      return info <= 27 ? "bytes" : unknown();
    case 3:
      if (info == 31) return "indefinite string";
      return info <= 27 ? "string" : unknown();
    case 4:
      if (info == 31) return "indefinite array";
      return info <= 27 ? "array" : unknown();
    case 5:
      if (info == 31) return "indefinite map";
      return info <= 27 ? "map" : unknown();
    case 6: return info <= 27 ? "tag" : unknown();
    default:
      switch (initial) {
        case 0xF4:
        case 0xF5: return "bool";
        case 0xF6: return "null";
        case 0xF7: return "undefined";
        case 0xF8: return "simple";
        case 0xF9: return "f16";
        case 0xFA: return "f32";
        case 0xFB: return "f64";
        case 0xFF: return "break";
        default: return info <= 19 ? "simple" : unknown();
      }
  }
}

// Names the width the sender used, for overflow messages. Callers have already refused an info
// above 27, so the last line can only mean 27.
std::string_view width_name(std::uint8_t info) {
  if (info <= 24) return "u8";
  if (info == 25) return "u16";
  if (info == 26) return "u32";
  return "u64";
}

}  // namespace

// ---- Writer ----

void Writer::head(std::uint8_t major, std::uint64_t arg) {
  // Values below 24 fit in the initial byte; larger ones follow it in 1, 2, 4 or 8 bytes, highest
  // first. With major type 0, 23 is the byte 17, 24 is 18 18 and 500 is 19 01 F4, all in hex.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | arg));
  } else if (arg <= 0xFF) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xFFFF) {
    out_.push_back(m | 25);
    out_.push_back(static_cast<std::uint8_t>(arg >> 8));
    out_.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xFFFFFFFF) {
    out_.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> s));
  } else {
    out_.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> s));
  }
}

// A negative number is sent as major type 1 with -1 - v: -1 has argument 0 and is the single byte
// 20, and -500 has argument 499, giving 39 01 F3.
void Writer::i64(std::int64_t v) {
  if (v >= 0) {
    head(0, static_cast<std::uint64_t>(v));
  } else {
    // -1 - v without overflow for INT64_MIN.
    head(1, ~static_cast<std::uint64_t>(v));
  }
}

void Writer::f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  out_.push_back(0xFA);
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> s));
}

void Writer::text(std::string_view s) {
  // The length counts bytes, not characters. The text isn't checked here, but Reader::text refuses
  // what isn't valid UTF-8.
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(ByteView b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

// ---- Reader ----

Decoded<std::string> Reader::type_name() const {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  return type_name_of(in_[pos_], in_.subspan(pos_ + 1));
}

bool Reader::next_is_null_or_undefined() const {
  return !at_end() && (in_[pos_] == 0xF6 || in_[pos_] == 0xF7);
}

bool Reader::next_is_break() const { return !at_end() && in_[pos_] == kBreak; }

// Makes the error for an item of the wrong type without moving the position. At the end of the
// input there is no byte to name, so that becomes an end-of-input error.
DecodeError Reader::mismatch(std::string_view expected) const {
  if (at_end()) return DecodeError::end_of_input(pos_);
  return DecodeError::type_mismatch(type_name_of(in_[pos_], in_.subspan(pos_ + 1)), pos_,
                                    std::string(expected));
}

// Consumes the initial byte and its argument, but none of the content that follows. Nothing moves
// until all checks have passed, so a failure leaves the position on the item.
Decoded<Reader::Head> Reader::head(std::string_view expected) {
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  const std::uint8_t initial = in_[pos_];
  Head h{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0,
         false};
  std::size_t extra = 0;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 further bytes: two to the power of info - 24.
    extra = std::size_t{1} << (h.info - 24);
  } else if (h.info == 31 && h.major >= 2 && h.major <= 5) {
    h.indefinite = true;
  } else if (h.info == 31 && h.major == 7) {
    // The break byte: its own item type, the caller decides.
  } else {
    // Left over are info 28 to 30, which the format reserves, and 31 on integers and tags, which
    // have no indefinite form.
    return std::unexpected(mismatch(expected));
  }
  if (remaining() < 1 + extra) return std::unexpected(DecodeError::end_of_input(pos_));
  // The argument is big-endian: 01 F4 goes from 0 to 1 to 0x1F4, which is 500.
  for (std::size_t i = 0; i < extra; ++i) h.arg = (h.arg << 8) | in_[pos_ + 1 + i];
  pos_ += 1 + extra;
  return h;
}

Decoded<std::uint64_t> Reader::unsigned_of(std::string_view target, std::uint64_t max) {
  const std::size_t start = pos_;
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  // The text of a refusal is made only for a refusal: this is the hot path.
  const auto expected = [&] { return fmt::format("expected {}", target); };
  // Tested ahead of head() so that a refusal names the target type.
  if ((in_[pos_] >> 5) != 0 || (in_[pos_] & 0x1F) > 27) return std::unexpected(mismatch(expected()));
  auto h = head();
  if (!h) return std::unexpected(std::move(h).error());
  // The value decides, not its encoded width: 19 00 05 reads as a u8 of 5, while 19 01 00 is 256
  // and is refused as "u16 to u8" with the position put back.
  if (h->arg > max) {
    pos_ = start;
    return std::unexpected(DecodeError::overflow(
        h->arg, start, fmt::format("when converting {} to {}", width_name(h->info), target)));
  }
  return h->arg;
}

Decoded<WideInt> Reader::signed_of(std::string_view target, WideInt min, WideInt max) {
  const std::size_t start = pos_;
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  const std::uint8_t major = in_[pos_] >> 5;
  const auto expected = [&] { return fmt::format("expected {}", target); };
  if (major > 1 || (in_[pos_] & 0x1F) > 27) return std::unexpected(mismatch(expected()));
  auto h = head();
  if (!h) return std::unexpected(std::move(h).error());
  // Needs a type wider than 64 bits, since a negative item can go down to -2^64. For an i16, 39 7F
  // FF is -32768 and fits; 39 80 00 is -32769 and is refused.
  const WideInt v = major == 0 ? WideInt(h->arg) : -1 - WideInt(h->arg);
  if (v < min || v > max) {
    pos_ = start;
    const std::string_view from = major == 0 ? width_name(h->info) : std::string_view("i64");
    return std::unexpected(
        DecodeError::overflow(v, start, fmt::format("when converting {} to {}", from, target)));
  }
  return v;
}

Decoded<std::uint64_t> Reader::u64() {
  return unsigned_of("u64", std::numeric_limits<std::uint64_t>::max());
}
Decoded<std::uint32_t> Reader::u32() {
  return map_decoded(unsigned_of("u32", 0xFFFFFFFFu), [](std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
  });
}
Decoded<std::uint16_t> Reader::u16() {
  return map_decoded(unsigned_of("u16", 0xFFFF), [](std::uint64_t v) {
    return static_cast<std::uint16_t>(v);
  });
}
Decoded<std::uint8_t> Reader::u8() {
  return map_decoded(unsigned_of("u8", 0xFF), [](std::uint64_t v) {
    return static_cast<std::uint8_t>(v);
  });
}
Decoded<std::int64_t> Reader::i64() {
  return map_decoded(signed_of("i64", std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max()), [](WideInt v) { return static_cast<std::int64_t>(v); });
}
Decoded<std::int32_t> Reader::i32() {
  return map_decoded(signed_of("i32", std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max()), [](WideInt v) { return static_cast<std::int32_t>(v); });
}
Decoded<std::int16_t> Reader::i16() {
  return map_decoded(signed_of("i16", std::numeric_limits<std::int16_t>::min(),
                   std::numeric_limits<std::int16_t>::max()), [](WideInt v) { return static_cast<std::int16_t>(v); });
}
Decoded<WideInt> Reader::integer() {
  // The bounds are those of the format itself, -2^64 to 2^64 - 1, so an integer item can't
  // overflow here.
  const WideInt lowest = -1 - WideInt(std::numeric_limits<std::uint64_t>::max());
  return signed_of("int", lowest, WideInt(std::numeric_limits<std::uint64_t>::max()));
}

Decoded<bool> Reader::boolean() {
  // The position moves only when the byte is one of the two booleans; numbers aren't taken as
  // truth values.
  if (!at_end() && (in_[pos_] == 0xF4 || in_[pos_] == 0xF5)) return in_[pos_++] == 0xF5;
  return std::unexpected(mismatch("expected bool"));
}

Decoded<float> Reader::f32() {
  // Half and double floats are refused, not converted.
  if (at_end() || in_[pos_] != 0xFA) return std::unexpected(mismatch("expected f32"));
  if (remaining() < 5) return std::unexpected(DecodeError::end_of_input(pos_));
  std::uint32_t bits = 0;
  for (int i = 1; i <= 4; ++i) bits = (bits << 8) | in_[pos_ + i];
  pos_ += 5;
  return std::bit_cast<float>(bits);
}

Decoded<void> Reader::null() {
  // Undefined counts as null here, in line with next_is_null_or_undefined().
  if (next_is_null_or_undefined()) {
    ++pos_;
    return {};
  }
  return std::unexpected(mismatch("expected null"));
}

Decoded<std::string_view> Reader::text() {
  const std::size_t start = pos_;
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  // Indefinite text comes in chunks and couldn't be returned as one view into the input, so only
  // definite lengths are taken.
  if (in_[pos_] >> 5 != 3 || (in_[pos_] & 0x1F) == 31)
    return std::unexpected(mismatch("expected text (definite length)"));
  auto h = head("expected text (definite length)");
  if (!h) return std::unexpected(std::move(h).error());
  // Compared with what is left and not added to the position first, so a huge length can't wrap
  // around.
  if (h->arg > remaining()) {
    pos_ = start;
    return std::unexpected(DecodeError::end_of_input(start));
  }
  // The view points into the input and copies nothing: it is valid only while the caller's buffer
  // lives.
  std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), h->arg);
  if (!base::is_valid_utf8(s)) {
    pos_ = start;
    return std::unexpected(DecodeError::utf8(start));
  }
  pos_ += h->arg;
  return s;
}

Decoded<ByteView> Reader::bytes() {
  const std::size_t start = pos_;
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  if (in_[pos_] >> 5 != 2 || (in_[pos_] & 0x1F) == 31)
    return std::unexpected(mismatch("expected bytes (definite length)"));
  auto h = head("expected bytes (definite length)");
  if (!h) return std::unexpected(std::move(h).error());
  if (h->arg > remaining()) {
    pos_ = start;
    return std::unexpected(DecodeError::end_of_input(start));
  }
  // A view into the input as well, under the same lifetime rule as text(), but with no check of
  // the content.
  ByteView b = in_.subspan(pos_, h->arg);
  pos_ += h->arg;
  return b;
}

Decoded<std::optional<std::uint64_t>> Reader::container(std::uint8_t major,
                                                        std::string_view expected) {
  // Reads just the head of an array or map; the caller then reads the items. An empty optional
  // means indefinite length: read until next_is_break(). For a map the count is in pairs, so A2
  // gives 2 with four items to follow.
  if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
  if (in_[pos_] >> 5 != major) return std::unexpected(mismatch(expected));
  auto h = head(expected);
  if (!h) return std::unexpected(std::move(h).error());
  if (h->indefinite) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(h->arg);
}

Decoded<std::optional<std::uint64_t>> Reader::array() { return container(4, "expected array"); }
Decoded<std::optional<std::uint64_t>> Reader::map() { return container(5, "expected map"); }

// Starts after the opening byte and consumes through the break. In 7F 61 61 61 62 FF it passes two
// one-byte chunks and then the FF. The chunks' text isn't checked as UTF-8.
Decoded<void> Reader::skip_indefinite_string(std::uint8_t major) {
  for (;;) {
    if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
    if (in_[pos_] == kBreak) {
      ++pos_;
      return {};
    }
    // Chunks are definite strings of the same major type.
    if (in_[pos_] >> 5 != major || (in_[pos_] & 0x1F) == 31)
      return std::unexpected(mismatch("expected a string chunk"));
    auto h = head("expected a string chunk");
    if (!h) return std::unexpected(std::move(h).error());
    if (h->arg > remaining()) return std::unexpected(DecodeError::end_of_input(pos_));
    pos_ += h->arg;
  }
}

namespace {

// The counts of the containers a skip is inside, innermost last. The first
// levels live on the stack, since skipping is common and nesting shallow;
// deeper ones (only hostile input nests far) go to the heap.
class PendingCounts {
 public:
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The 16th count is the last one inline, the 17th the first in deep_. Calling this or pop_back()
  // on an empty stack isn't allowed.
  [[nodiscard]] std::uint64_t& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_.back(); }
  void push_back(std::uint64_t n) {
    if (size_ < kInline) {
      inline_[size_] = n;
    } else {
      deep_.push_back(n);
    }
    ++size_;
  }
  void pop_back() {
    // Tests the size before lowering it: at 17 the innermost count is in deep_, at 16 it is inline
    // and needs no clearing.
    if (size_ > kInline) deep_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 16;
  // Left uninitialised on purpose of cost: only entries below size_ are read, and push_back()
  // writes them first.
  std::uint64_t inline_[kInline];
  std::vector<std::uint64_t> deep_;
  std::size_t size_ = 0;
};

}  // namespace

bool Reader::is_valid_utf8_slow(std::string_view s) { return base::is_valid_utf8(s); }

Decoded<void> Reader::skip() {
  // Items still to skip per open container, innermost last; kIndefinite marks
  // a container that ends at a break byte. Iterative, so that deep nesting in
  // hostile input cannot exhaust the stack.
  PendingCounts pending;
  // The item to skip is treated as a container of one. For 82 01 61 61 the counts go 1, then 0 and
  // 2, then 0 and 1, then 0 and 0, and both are popped with the position at 4.
  pending.push_back(1);
  while (!pending.empty()) {
    std::uint64_t& top = pending.back();
    // Comes before any read, so an empty array or map closes without touching the next byte, and
    // the skip can end exactly at the end of the input.
    if (top == 0) {
      pending.pop_back();
      continue;
    }
    // An indefinite container isn't counted down; a break byte is accepted as its end only here,
    // where an item could start.
    if (top == kIndefinite) {
      if (at_end()) return std::unexpected(DecodeError::end_of_input(pos_));
      if (in_[pos_] == kBreak) {
        ++pos_;
        pending.pop_back();
        continue;
      }
    } else {
      // Has to happen before a nested container is pushed: push_back() may move the heap part,
      // after which `top` would dangle.
      --top;
    }
    const std::size_t start = pos_;
    auto h = head("an item");
    if (!h) return std::unexpected(std::move(h).error());
    switch (h->major) {
      case 0:
      case 1: break;
      case 2:
      case 3:
        if (h->indefinite) {
          if (auto s = skip_indefinite_string(h->major); !s) return s;
        } else {
          if (h->arg > remaining()) return std::unexpected(DecodeError::end_of_input(start));
          pos_ += h->arg;
        }
        break;
      case 4:
      case 5:
        if (h->indefinite) {
          // One marker per container; a map's pairs are just items in sequence.
          pending.push_back(kIndefinite);
        } else {
          // Every item takes at least one byte: a count beyond the input is truncated.
          if (h->arg > remaining() || (h->major == 5 && h->arg > remaining() / 2))
            return std::unexpected(DecodeError::end_of_input(start));
          // The check above keeps a map's pairs within half of the bytes left, so doubling can't
          // overflow. A2 pushes 4: two keys and two values.
          pending.push_back(h->major == 5 ? h->arg * 2 : h->arg);
        }
        break;
      case 6: pending.push_back(1); break;  // a tag is followed by its item
      default:
        // A break where a counted item is due, as in 81 FF, is an error. The position goes back
        // first so that the message names the break byte itself.
        if (h->info == 31) {
          pos_ = start;
          return std::unexpected(mismatch("an item"));
        }
        if (h->info >= 28) {
          pos_ = start;
          return std::unexpected(mismatch("an item"));
        }
        break;  // simple values and floats: the head held everything
    }
  }
  return {};
}

// ---- enum helpers ----

std::optional<std::size_t> variant_index_position(ByteView encoded) {
  if (encoded.empty()) return std::nullopt;
  Reader r(encoded);
  if (auto a = r.array(); !a) return std::nullopt;
  return r.position();
}

// Takes the first element of an array or, if the item isn't one, the item itself as an integer: 82
// 05 01 and a bare 05 both give 5. Empty input or a first element that isn't an i64 gives none.
std::optional<std::int64_t> read_top_level_variant(ByteView encoded) {
  Reader r(encoded, variant_index_position(encoded).value_or(0));
  auto v = r.i64();
  if (!v) return std::nullopt;
  return *v;
}

namespace detail {
// The element is logged by its variant number alone, or "None" if it has no readable one, so an
// item of unknown shape can still be reported.
void log_skipped_item(ByteView element) {
  const auto variant = read_top_level_variant(element);
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field(
                   "variant", variant ? fmt::format("Some({})", *variant) : std::string("None"))}),
               "skipping an item from a newer version");
}
}  // namespace detail

}  // namespace quillet::proto
