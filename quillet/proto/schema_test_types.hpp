// Small types shaped like the protocol's, shared by the codec's tests and its
// cross-check tool: records, enums, skippable enums, open enums, map records.
#pragma once

#include "quillet/proto/schema.hpp"

namespace quillet::proto {
namespace testing {

// The numbers, the flag and the fixed array have no initialisers, so a plain `Scalars s;` leaves
// them indeterminate; `Scalars s{}` sets them to zero.
struct Scalars {
  std::uint8_t a8;
  std::uint16_t a16;
  std::uint32_t a32;
  std::uint64_t a64;
  std::int16_t b16;
  std::int32_t b32;
  std::int64_t b64;
  bool flag;
  float f;
  std::string text;
  Bytes bytes;
  std::array<std::uint8_t, 4> fixed;
  friend bool operator==(const Scalars&, const Scalars&) = default;
};

// The fixed underlying type lets the enum hold a number without a name, such as 7, with no
// undefined behaviour. Open enums depend on that.
enum class Colour : std::uint32_t { Red = 0, Green = 1 };

// One optional stands between required fields and the other comes last, so an absent value can be
// tried in both positions.
struct Sample {
  std::uint32_t id = 0;
  std::optional<std::array<std::uint8_t, 16>> token;
  Bytes data;
  std::optional<std::string> note;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// With two droppable fields in a row, {1, 0, true} is the case to watch: the earlier one is at its
// default while the later one is not.
struct Flags {
  std::uint32_t after = 0;
  std::uint8_t stream = 0;  // written only when not 0
  bool extra = false;       // written only when true
  friend bool operator==(const Flags&, const Flags&) = default;
};

struct View {
  std::uint8_t display = 0;
  std::uint16_t max_short = 0;  // always written
  friend bool operator==(const View&, const View&) = default;
};

// An enum with a record variant, a variant without fields and a direct value.
struct Shape {
  // Alternatives nested in their enum carry no member initialisers: they are
  // only complete once the enum is, too late for std::variant to see them.
  struct Circle {
    std::uint32_t r;
    Colour colour;
    friend bool operator==(const Circle&, const Circle&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Ip {
    std::array<std::uint8_t, 4> octets;
    friend bool operator==(const Ip&, const Ip&) = default;
  };
  // Enum<Shape> below lists one number per alternative in this same order, so a change to either
  // list needs the matching change in the other.
  std::variant<Circle, Empty, Ip> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// A skippable enum.
struct Event {
  struct Move {
    float x;
    friend bool operator==(const Move&, const Move&) = default;
  };
  struct Nest {
    Shape shape;
    friend bool operator==(const Nest&, const Nest&) = default;
  };
  std::variant<Move, Nest> value;
  friend bool operator==(const Event&, const Event&) = default;
};

// Pairs an optional enum that isn't skippable with a skippable one, which appears both in a list
// and as an optional.
struct Holder {
  std::optional<Shape> shape;
  std::uint32_t after = 0;
  std::vector<Event> events;
  std::optional<Event> event;
  friend bool operator==(const Holder&, const Holder&) = default;
};

struct Answer {
  std::optional<std::uint32_t> refusal;
  std::optional<Bytes> pairing;
  Bytes noise;
  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace testing

// Colour takes the open enum branch of append_text. A value missing from this table has no name to
// print and shows as `Unknown(7)`.
template <>
struct OpenEnum<testing::Colour> {
  static constexpr std::array<std::pair<testing::Colour, std::string_view>, 2> names{
      {{testing::Colour::Red, "Red"}, {testing::Colour::Green, "Green"}}};
};
template <>
struct Record<testing::Sample> {
  static constexpr std::string_view name = "Sample";
  // Each entry ties a name to a pointer to member, and append_fields reads the value through
  // `v.*(f.member)`. It prints in the order of this tuple, whatever the order in the struct.
  static constexpr auto fields = std::tuple{req("id", &testing::Sample::id), opt("token", &testing::Sample::token),
                                            req("data", &testing::Sample::data), opt("note", &testing::Sample::note)};
};
template <>
struct Record<testing::Flags> {
  static constexpr std::string_view name = "Flags";
  // Omission doesn't reach the text form, since append_fields prints each entry: Flags{1, 0,
  // false} gives `Flags { after: 1, stream: 0, extra: false }`.
  static constexpr auto fields = std::tuple{req("after", &testing::Flags::after),
                                            omit_default("stream", &testing::Flags::stream),
                                            omit_default("extra", &testing::Flags::extra)};
};
template <>
struct Record<testing::View> {
  static constexpr std::string_view name = "View";
  static constexpr auto fields =
      std::tuple{req("display", &testing::View::display), keep_default("max_short", &testing::View::max_short)};
};
template <>
struct Record<testing::Shape::Circle> {
  // The qualified name identifies the variant in full; append_text passes it through short_name,
  // which keeps what follows the last `::`, here `Circle`.
  static constexpr std::string_view name = "Shape::Circle";
  static constexpr auto fields =
      std::tuple{req("r", &testing::Shape::Circle::r), req("colour", &testing::Shape::Circle::colour)};
};
template <>
struct Record<testing::Shape::Empty> {
  static constexpr std::string_view name = "Shape::Empty";
  // With no fields, append_fields stops after the name, so the text is `Empty` without braces.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<testing::Shape::Ip> {
  static constexpr std::string_view name = "Shape::Ip";
  // A direct record prints its first field in parentheses and leaves out the field's name: octets
  // 10, 0, 0, 1 give `Ip([10, 0, 0, 1])`. Keep exactly one field here, as append_fields looks at
  // no other.
  static constexpr bool direct = true;
  static constexpr auto fields = std::tuple{req("_0", &testing::Shape::Ip::octets)};
};
template <>
struct Enum<testing::Shape> {
  static constexpr std::string_view name = "Shape";
  // The numbers start at 1 while variant indexes start at 0: Circle is alternative 0 but number 1.
  // Code that mixes up the two shows itself here, which Event's 0 and 1 would not reveal.
  static constexpr std::array<std::uint32_t, 3> numbers{1, 2, 3};
};
template <>
struct Record<testing::Event::Move> {
  static constexpr std::string_view name = "Event::Move";
  static constexpr auto fields = std::tuple{req("x", &testing::Event::Move::x)};
};
template <>
struct Record<testing::Event::Nest> {
  static constexpr std::string_view name = "Event::Nest";
  static constexpr auto fields = std::tuple{req("shape", &testing::Event::Nest::shape)};
};
template <>
struct Enum<testing::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::array<std::uint32_t, 2> numbers{0, 1};
  static constexpr bool skippable = true;
};
template <>
struct Record<testing::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::tuple{opt("shape", &testing::Holder::shape), req("after", &testing::Holder::after),
                 req("events", &testing::Holder::events), opt("event", &testing::Holder::event)};
};
template <>
struct Record<testing::Answer> {
  static constexpr std::string_view name = "Answer";
  // append_fields doesn't look at this flag, so an Answer still prints in the same `Name { field:
  // value }` form as other records.
  static constexpr bool as_map = true;
  static constexpr auto fields = std::tuple{opt("refusal", &testing::Answer::refusal),
                                            opt("pairing", &testing::Answer::pairing),
                                            req("noise", &testing::Answer::noise)};
};

template <>
struct Record<testing::Scalars> {
  static constexpr std::string_view name = "Scalars";
  static constexpr auto fields = std::tuple{
      req("a8", &testing::Scalars::a8),     req("a16", &testing::Scalars::a16),
      req("a32", &testing::Scalars::a32),   req("a64", &testing::Scalars::a64),
      req("b16", &testing::Scalars::b16),   req("b32", &testing::Scalars::b32),
      req("b64", &testing::Scalars::b64),   req("flag", &testing::Scalars::flag),
      req("f", &testing::Scalars::f),       req("text", &testing::Scalars::text),
      req("bytes", &testing::Scalars::bytes), req("fixed", &testing::Scalars::fixed)};
};

}  // namespace quillet::proto
