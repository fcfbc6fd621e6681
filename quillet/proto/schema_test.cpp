// The declarative layer on small types shaped like the protocol's: records,
// enums, skippable enums, open enums and map records.
#include "quillet/proto/schema.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quillet/base/log_setup.hpp"
#include "quillet/proto/schema_test_types.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using namespace testing;

template <class T>
std::string enc(const T& v) {
  return to_hex(encode_to_bytes(v));
}

template <class T>
DecodeError decode_error(std::string_view bytes) {
  auto b = hex(bytes);
  auto v = decode<T>(ByteView(b));
  EXPECT_FALSE(v) << bytes;
  return v ? DecodeError{} : v.error();
}

TEST(Records, WriteTrailingAbsentOptionalsAsNothingAndMiddleOnesAsNull) {
  EXPECT_EQ(enc(Sample{.id = 7, .data = {0x61, 0x62}}), "83 07 F6 42 61 62");
  EXPECT_EQ(enc(Sample{.id = 7, .data = {}, .note = "x"}), "84 07 F6 40 61 78");
  EXPECT_EQ(enc(Flags{.after = 300}), "81 19 01 2C");
  EXPECT_EQ(enc(Flags{.after = 300, .stream = 2}), "82 19 01 2C 02");
  EXPECT_EQ(enc(Flags{.after = 1, .extra = true}), "83 01 F6 F5");
  EXPECT_EQ(enc(View{.display = 1}), "82 01 00");
}

TEST(Records, ReadBackAndToleranceOfNewerPeers) {
  const Sample s{.id = 7, .data = {0x61, 0x62}};
  const char* same[] = {
      "83 07 F6 42 61 62",
      "84 07 F6 42 61 62 F6",                            // trailing null
      "86 07 F6 42 61 62 F6 82 01 A1 00 9F FF 7F 61 61 FF",  // newer fields of any shape
      "9F 07 F6 42 61 62 FF",                            // indefinite
      "83 1A 00 00 00 07 F7 42 61 62",                   // wide integer, undefined for null
  };
  for (const char* bytes : same) {
    auto b = hex(bytes);
    auto v = decode<Sample>(ByteView(b));
    ASSERT_TRUE(v) << bytes << ": " << v.error().text();
    EXPECT_EQ(*v, s) << bytes;
  }
  auto flags = hex("81 05");
  EXPECT_EQ(decode<Flags>(ByteView(flags)).value(), Flags{.after = 5});
  auto view = hex("81 03");
  EXPECT_EQ(decode<View>(ByteView(view)).value(), View{.display = 3});
}

TEST(Records, Failures) {
  EXPECT_EQ(decode_error<Sample>("80").text(),
            "missing value at index 0 (Sample::id) in map or array starting at position 0");
  // The lowest missing field is named, with the record's own start.
  auto nested = decode_error<Holder>("84 F6 01 81 82 01 80 F6");
  EXPECT_EQ(nested.text(),
            "missing value at index 0 (Event::Nest::shape) in map or array starting at position 2");
  EXPECT_EQ(decode_error<Sample>("82 07 F6").text(),
            "missing value at index 2 (Sample::data) in map or array starting at position 0");
  auto null_required = decode_error<Sample>("83 F6 F6 40");
  EXPECT_EQ(null_required.kind, DecodeError::Kind::TypeMismatch);
  EXPECT_EQ(null_required.detail, "null");
  EXPECT_EQ(decode_error<Sample>("83 07 4F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40").text(),
            "decode error at position 2: byte slice length does not match expected array length");
  EXPECT_EQ(decode_error<Sample>("83 07 F6").kind, DecodeError::Kind::EndOfInput);
  EXPECT_EQ(decode_error<Sample>("9F 07 F6 40").kind, DecodeError::Kind::EndOfInput);
  EXPECT_EQ(decode_error<Sample>("A0").text(), "unexpected type map at position 0: expected array");
}

TEST(Lists, EmptyAndIndefinite) {
  auto empty = hex("80");
  EXPECT_TRUE(decode<std::vector<View>>(ByteView(empty)).value().empty());
  auto indef = hex("9F 82 00 00 81 01 FF");
  EXPECT_EQ(decode<std::vector<View>>(ByteView(indef)).value(),
            (std::vector<View>{{0, 0}, {1, 0}}));
  // An announced count beyond the input fails without reserving it.
  auto huge = hex("9B 00 00 00 FF FF FF FF FF 82 00 00");
  EXPECT_EQ(decode<std::vector<View>>(ByteView(huge)).error().kind,
            DecodeError::Kind::EndOfInput);
}

TEST(Enums, WriteAndRead) {
  const Shape circle{Shape::Circle{5, Colour::Green}};
  EXPECT_EQ(enc(circle), "82 01 82 05 01");
  EXPECT_EQ(enc(Shape{Shape::Empty{}}), "82 02 80");
  EXPECT_EQ(enc(Shape{Shape::Ip{{10, 0, 0, 1}}}), "82 03 44 0A 00 00 01");
  const char* empties[] = {"82 02 80", "82 02 81 00", "82 02 F6", "82 02 A1 01 02"};
  for (const char* bytes : empties) {
    auto b = hex(bytes);
    EXPECT_EQ(decode<Shape>(ByteView(b)).value(), Shape{Shape::Empty{}}) << bytes;
  }
  auto ip = hex("82 03 44 0A 00 00 01");
  EXPECT_EQ(decode<Shape>(ByteView(ip)).value(), (Shape{Shape::Ip{{10, 0, 0, 1}}}));
  // A number this version does not name is kept and written back.
  auto unknown_colour = hex("82 01 82 05 07");
  auto c = decode<Shape>(ByteView(unknown_colour)).value();
  EXPECT_EQ(std::get<Shape::Circle>(c.value).colour, static_cast<Colour>(7));
  EXPECT_EQ(enc(c), "82 01 82 05 07");
  EXPECT_EQ(open_enum_text(static_cast<Colour>(7)), "Unknown(7)");
  EXPECT_EQ(open_enum_text(Colour::Green), "Green");
}

TEST(Enums, Failures) {
  const char* malformed[] = {"9F 01 80 FF", "81 01", "83 01 80 80", "01", "A0"};
  for (const char* bytes : malformed)
    EXPECT_EQ(decode_error<Shape>(bytes).text(),
              "decode error at position 0: expected enum (2-element array)")
        << bytes;
  EXPECT_EQ(decode_error<Shape>("82 09 80").text(), "unknown enum variant 9 at position 1");
  EXPECT_EQ(decode_error<Shape>("82 20 80").text(), "unknown enum variant -1 at position 1");
  EXPECT_EQ(decode_error<Shape>("82 F6 80").kind, DecodeError::Kind::TypeMismatch);
  EXPECT_EQ(decode_error<Shape>("82").kind, DecodeError::Kind::EndOfInput);
  EXPECT_EQ(decode_error<Shape>("").kind, DecodeError::Kind::EndOfInput);
}

TEST(OptionalFields, AbsorbAValueOfANewerVariant) {
  // [[7, [1, 2]], 5, []]: the shape is of an unknown variant and reads as absent.
  auto b = hex("83 82 07 82 01 02 05 80");
  auto v = decode<Holder>(ByteView(b));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (Holder{.shape = std::nullopt, .after = 5}));
  // Only an unknown variant is absorbed: a malformed value still fails.
  EXPECT_EQ(decode_error<Holder>("83 82 01 81 F5 05 80").kind, DecodeError::Kind::TypeMismatch);
}

class SkippableEnums : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    base::log::replace_subscriber(
        {base::log::Filter::parse("debug").value(), {.time = false}, {sink_}});
  }
  void TearDown() override {
    base::log::replace_subscriber({base::log::Filter::parse("info").value(), {.time = false}, {}});
  }
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(SkippableEnums, ListElementsOfUnknownVariantsAreLeftOut) {
  // events: [Move 0.5, [99, [1]], Move 0.25]
  auto b = hex("83 F6 01 83 82 00 81 FA 3F 00 00 00 82 18 63 81 01 82 00 81 FA 3E 80 00 00");
  auto v = decode<Holder>(ByteView(b));
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->events.size(), 2u);
  EXPECT_EQ(v->events[1], Event{Event::Move{0.25f}});
  EXPECT_NE(log_.str().find("skipping an item from a newer version variant=Some(99)"),
            std::string::npos)
      << log_.str();
}

TEST_F(SkippableEnums, AKnownElementWithANestedUnknownVariantFailsTheWhole) {
  // events: [[1, [[9, []]]]]: a Nest whose required shape is of variant 9.
  auto b = hex("83 F6 01 81 82 01 81 82 09 80");
  auto e = decode_error<Holder>(to_hex(b));
  EXPECT_EQ(e.kind, DecodeError::Kind::Message);
  EXPECT_EQ(e.text(),
            "decode error at position 4: unknown enum variant 9 at position 4: an unknown variant "
            "where the protocol doesn't allow skipping (see quillet_proto::cbor)");
  // A malformed element is an error, not a skip.
  EXPECT_EQ(decode_error<Holder>("83 F6 01 81 83 00 80 80").text(),
            "decode error at position 0: expected enum (2-element array)");
}

TEST_F(SkippableEnums, AnOptionalFieldOfUnknownVariantIsAbsentAndTheReaderMovesOn) {
  auto b = hex("85 F6 01 80 82 09 81 00 07");
  auto v = decode<Holder>(ByteView(b));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->event, std::nullopt);
  auto null_event = hex("84 F6 01 80 F6");
  EXPECT_EQ(decode<Holder>(ByteView(null_event)).value().event, std::nullopt);
}

TEST(MapRecords, WriteAscendingPresentKeys) {
  EXPECT_EQ(enc(Answer{.noise = {1}}), "A1 02 41 01");
  EXPECT_EQ(enc(Answer{.refusal = 1, .pairing = Bytes{}, .noise = {}}), "A3 00 01 01 40 02 40");
}

TEST(MapRecords, Read) {
  struct Case {
    const char* bytes;
    Answer expected;
  };
  const Case cases[] = {
      {"A1 02 41 01", {.noise = {1}}},
      {"A2 07 61 78 02 41 01", {.noise = {1}}},              // unknown key skipped
      {"A2 01 F6 02 41 01", {.noise = {1}}},                 // null optional
      {"A2 02 41 0A 02 41 0B", {.noise = {0x0B}}},           // last value wins
      {"BF 00 09 02 40 18 20 9F 01 FF FF", {.refusal = 9, .noise = {}}},  // indefinite
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    auto v = decode<Answer>(ByteView(b));
    ASSERT_TRUE(v) << c.bytes << ": " << v.error().text();
    EXPECT_EQ(*v, c.expected) << c.bytes;
  }
  EXPECT_EQ(decode_error<Answer>("A1 00 01").text(),
            "missing value at index 2 (Answer::noise) in map or array starting at position 0");
  EXPECT_EQ(decode_error<Answer>("A1 61 61 01").kind, DecodeError::Kind::TypeMismatch);
  EXPECT_EQ(decode_error<Answer>("80").kind, DecodeError::Kind::TypeMismatch);
}

TEST(TopLevel, SkipOnlyAnUnknownVariantOfTheMessageItself) {
  auto skip = hex("82 09 80");
  auto r = decode_message<Shape>(skip);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Skipped>(*r).variant, 9);
  auto zero = hex("82 00 80");
  EXPECT_EQ(std::get<Skipped>(decode_message<Shape>(zero).value()).variant, 0);
  auto ok = hex("82 02 80");
  EXPECT_TRUE(std::holds_alternative<Shape>(decode_message<Shape>(ok).value()));
  auto bad = hex("83 01 80 80");
  EXPECT_EQ(decode_message<Shape>(bad).error().text(),
            "decode error at position 0: expected enum (2-element array)");
}

}  // namespace
}  // namespace quillet::proto
