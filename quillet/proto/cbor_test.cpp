/*
 * Pins the exact bytes the CBOR writer produces, and what the reader returns, consumes or reports
 * for hand-written hex inputs. Reader tests keep the decoded hex in a named buffer, because a
 * Reader holds only a view of it, then compare the value, the end position, the error kind or the
 * whole error text. The later tests cover skipping, the lookup of an enum's variant number, and
 * the wording and mapping of decode errors.
 */
#include "quillet/proto/cbor.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

TEST(CborWriter, ShortestForms) {
  struct Case {
    std::uint64_t value;
    const char* expected;
  };
  // Values on either side of a change of width: 23 still fits in the initial byte, 24 needs one
  // byte more, 256 two, 65536 four and 2^32 eight.
  const Case cases[] = {
      {0, "00"},           {23, "17"},
      {24, "18 18"},       {255, "18 FF"},
      {256, "19 01 00"},   {65535, "19 FF FF"},
      {65536, "1A 00 01 00 00"},
      {4294967296, "1B 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer(out).u64(c.value);
    EXPECT_EQ(to_hex(out), c.expected) << c.value;
  }
  Bytes out;
  Writer w(out);
  w.i64(-3);
  w.i64(-120);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.f32(0.5f);
  w.boolean(true);
  w.null();
  w.text("ab");
  w.bytes(hex("01"));
  // A negative n is written as -1 - n under major type 1. So -3 gives 2 and the single byte 22,
  // -120 gives 119 (77), which is above 23 and needs an extra byte after 38, and the int64 minimum
  // gives 2^63 - 1, which still fits.
  EXPECT_EQ(to_hex(out), "22 38 77 3B 7F FF FF FF FF FF FF FF FA 3F 00 00 00 F5 F6 62 61 62 41 01");
}

TEST(CborReader, AcceptsAnyIntegerWidthThatFits) {
  auto b = hex("1A 00 00 00 07");
  Reader r(b);
  EXPECT_EQ(r.u32().value(), 7u);
  // One initial byte and four argument bytes: a 7 in a wider form than needed is accepted and
  // consumed whole.
  EXPECT_EQ(r.position(), 5u);

  // 2^32 is one more than a u32 holds. The item is a proper unsigned integer, so the error is an
  // overflow and not a type mismatch.
  auto wide = hex("1B 00 00 00 01 00 00 00 00");
  Reader r2(wide);
  auto e = r2.u32();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, DecodeError::Kind::Overflow);
  EXPECT_EQ(e.error().text(), "4294967296 overflows target type at position 0: when converting u64 to u32");

  // 0x9C3F is 39999, and -1 - 39999 is -40000: below the i16 minimum of -32768, but within i32.
  auto neg = hex("39 9C 3F");  // -40000
  Reader r3(neg);
  EXPECT_EQ(r3.i16().error().kind, DecodeError::Kind::Overflow);
  Reader r4(neg);
  EXPECT_EQ(r4.i32().value(), -40000);
}

TEST(CborReader, TypeMismatchTexts) {
  struct Case {
    const char* bytes;
    std::function<Decoded<void>(Reader&)> read;
    const char* text;
  };
  // Gives reads of different result types one signature, so that they fit in one table: the value
  // is dropped and the error kept. The inner lambda copies f because it outlives this call.
  auto as_void = [](auto f) {
    return [f](Reader& r) -> Decoded<void> {
      auto v = f(r);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  // Positions name the start of the item, even where the trouble lies further in: 62 61 announces
  // two bytes and has one, and in 62 C3 28 the 28 cannot continue the sequence that C3 opens.
  // Indefinite strings are refused because the result is a single view into the input, which
  // separate chunks cannot give.
  const Case cases[] = {
      {"F6", as_void([](Reader& r) { return r.u32(); }),
       "unexpected type null at position 0: expected u32"},
      {"20", as_void([](Reader& r) { return r.u8(); }),
       "unexpected type i8 at position 0: expected u8"},
      {"01", as_void([](Reader& r) { return r.boolean(); }),
       "unexpected type u8 at position 0: expected bool"},
      {"7F 61 61 FF", as_void([](Reader& r) { return r.text(); }),
       "unexpected type indefinite string at position 0: expected text (definite length)"},
      {"5F FF", as_void([](Reader& r) { return r.bytes(); }),
       "unexpected type indefinite bytes at position 0: expected bytes (definite length)"},
      {"F9 3C 00", as_void([](Reader& r) { return r.f32(); }),
       "unexpected type f16 at position 0: expected f32"},
      {"FB 3F E0 00 00 00 00 00 00", as_void([](Reader& r) { return r.f32(); }),
       "unexpected type f64 at position 0: expected f32"},
      {"1C", as_void([](Reader& r) { return r.u32(); }), "unexpected type 0x1c at position 0: expected u32"},
      {"62 61", as_void([](Reader& r) { return r.text(); }), "end of input bytes at position 0"},
      {"62 C3 28", as_void([](Reader& r) { return r.text(); }), "invalid utf-8 at position 0"},
      {"", as_void([](Reader& r) { return r.u64(); }), "end of input bytes at position 0"},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Reader r(b);
    auto res = c.read(r);
    ASSERT_FALSE(res) << c.bytes;
    EXPECT_EQ(res.error().text(), c.text) << c.bytes;
  }
}

TEST(CborReader, LengthBeyondInputIsEndOfInputWithoutAllocating) {
  // A byte string announcing 2^64 - 1 bytes, then a map announcing as many pairs.
  auto b = hex("5B FF FF FF FF FF FF FF FF 00");
  Reader r(b);
  // The length must be compared with the bytes that remain. Adding it to the position would wrap:
  // 9 + (2^64 - 1) becomes 8, which lies inside this 10-byte input.
  EXPECT_EQ(r.bytes().error().kind, DecodeError::Kind::EndOfInput);
  auto m = hex("BB FF FF FF FF FF FF FF FF");
  Reader rm(m);
  EXPECT_EQ(rm.skip().error().kind, DecodeError::Kind::EndOfInput);
}

TEST(CborSkip, SkipsWholeItemsOfAnyShape) {
  struct Case {
    const char* bytes;
    std::size_t end;
  };
  // Except for the 7F row, each input carries bytes after its first item, so `end` also shows that
  // skip stops there. In the 9F row the first FF closes the inner array, the second the map and
  // the third the outer array.
  const Case cases[] = {
      {"00 FF", 1},
      {"83 01 82 02 03 A1 61 61 F6 FF", 9},          // nested array and map
      {"9F 01 9F FF BF 01 02 FF FF 07", 9},          // indefinite array, nested
      {"5F 41 01 42 02 03 FF 00", 7},                // indefinite bytes in chunks
      {"7F 61 61 FF", 4},                            // indefinite text
      {"C1 1A 00 00 00 01 00", 6},                   // tag and its item
      {"D8 20 C2 41 01 00", 5},                      // nested tags
      {"FB 3F E0 00 00 00 00 00 00 00", 9},          // double
      {"F9 3C 00 F7 F8 20", 3},                      // half float
      {"82 F7 F0 00", 3},                            // undefined and a simple value
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Reader r(b);
    ASSERT_TRUE(r.skip()) << c.bytes;
    EXPECT_EQ(r.position(), c.end) << c.bytes;
  }
}

TEST(CborSkip, FailsOnTruncatedOrMalformedInput) {
  // Beginnings of valid items, which more bytes could complete; hence end of input.
  const char* truncated[] = {"", "82 01", "9F 01", "5F 41 01", "C1", "19 01", "43 01 02", "A1 01"};
  for (const char* t : truncated) {
    auto b = hex(t);
    Reader r(b);
    auto s = r.skip();
    ASSERT_FALSE(s) << t;
    EXPECT_EQ(s.error().kind, DecodeError::Kind::EndOfInput) << t;
  }
  // No further bytes could repair these: reserved heads (1C, FC), a break where an item must
  // stand, an integer as a chunk of a byte string, and an indefinite length on an integer or a
  // tag.
  const char* malformed[] = {"1C", "82 01 FC", "FF", "82 01 FF", "5F 01 FF", "1F", "DF"};
  for (const char* t : malformed) {
    auto b = hex(t);
    Reader r(b);
    auto s = r.skip();
    ASSERT_FALSE(s) << t;
    EXPECT_EQ(s.error().kind, DecodeError::Kind::TypeMismatch) << t;
  }
}

TEST(CborSkip, DeepNestingDoesNotExhaustTheStack) {
  // One-element arrays nested 200000 deep around a single 0. A skip that called itself for each
  // level would need as many stack frames.
  Bytes b(200000, 0x81);
  b.push_back(0x00);
  Reader r(b);
  ASSERT_TRUE(r.skip());
  EXPECT_TRUE(r.at_end());
  Bytes open(200000, 0x9F);
  Reader r2(open);
  EXPECT_EQ(r2.skip().error().kind, DecodeError::Kind::EndOfInput);
}

TEST(EnumHelpers, VariantIndexPositionAndTopLevelVariant) {
  EXPECT_EQ(variant_index_position(hex("82 05 80")), 1u);
  EXPECT_EQ(variant_index_position(hex("9F 05 80 FF")), 1u);
  // The two-byte header 98 02 moves the variant number to position 2. decode_skippable compares
  // this position with that of the error, to tell an unknown variant of the element itself from
  // one nested deeper.
  EXPECT_EQ(variant_index_position(hex("98 02 05 80")), 2u);
  EXPECT_EQ(variant_index_position(hex("")), std::nullopt);
  EXPECT_EQ(variant_index_position(hex("A0")), std::nullopt);
  EXPECT_EQ(variant_index_position(hex("05")), std::nullopt);
  EXPECT_EQ(read_top_level_variant(hex("82 05 80")), 5);
  EXPECT_EQ(read_top_level_variant(hex("82 F6 80")), std::nullopt);
  EXPECT_EQ(read_top_level_variant(hex("82 20 80")), -1);
}

TEST(DecodeErrorText, KindsPositionsAndMessages) {
  EXPECT_EQ(DecodeError::end_of_input(std::nullopt).text(), "end of input bytes");
  EXPECT_EQ(DecodeError::unknown_variant(9, 1).text(), "unknown enum variant 9 at position 1");
  // The lowest integer CBOR can express, -2^64, does not fit an int64, so the error carries its
  // number as a WideInt.
  EXPECT_EQ(DecodeError::unknown_variant(-1 - WideInt(std::numeric_limits<std::uint64_t>::max()), 0).text(),
            "unknown enum variant -18446744073709551616 at position 0");
  EXPECT_EQ(DecodeError::missing_value(0, "ServerHello::version", 0).text(),
            "missing value at index 0 (ServerHello::version) in map or array starting at position 0");
  EXPECT_EQ(DecodeError::with_message(3, "expected enum (2-element array)").text(),
            "decode error at position 3: expected enum (2-element array)");
  EXPECT_EQ((DecodeError{.kind = DecodeError::Kind::InvalidChar, .number = 0xD800}).text(),
            "invalid char 0xd800");
  EXPECT_EQ((DecodeError{.kind = DecodeError::Kind::TagMismatch, .number = 24}).text(),
            "unexpected tag 24");
  EXPECT_EQ((DecodeError{.kind = DecodeError::Kind::Custom, .detail = "inner"}).text(), "inner");
  EXPECT_EQ((DecodeError{.kind = DecodeError::Kind::Message}).text(), "decode error");

  // The kind changes so that an enclosing decode_skippable, which skips only on UnknownVariant,
  // reports this error instead of dropping its element.
  const DecodeError mapped = map_unknown_variant_error(DecodeError::unknown_variant(9, 1));
  EXPECT_EQ(mapped.kind, DecodeError::Kind::Message);
  EXPECT_EQ(mapped.position, 1u);
  EXPECT_EQ(mapped.text(),
            "decode error at position 1: unknown enum variant 9 at position 1: an unknown variant "
            "where the protocol doesn't allow skipping (see quillet_proto::cbor)");
  const DecodeError other = DecodeError::end_of_input(4);
  EXPECT_EQ(map_unknown_variant_error(other), other);

  const base::Error e = to_error(DecodeError::unknown_variant(9, 1));
  // The original error stays retrievable by type from the general one, with its fields intact.
  ASSERT_NE(e.find<DecodeError>(), nullptr);
  EXPECT_EQ(e.find<DecodeError>()->number, 9);
  EXPECT_EQ(e.message(), "unknown enum variant 9 at position 1");
}

}  // namespace
}  // namespace quillet::proto
