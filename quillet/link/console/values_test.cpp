/*
 * Checks the value readers and writers, and the JSON reading layer beneath them, largely against a
 * fixture file shared with the web pages' tests. Each fixture case names a type, gives a JSON text
 * and states what it reads as. The type picks a reader from a table, the reader turns the text
 * into a C++ value and then into a plain canonical JSON form, and a tolerant comparison sets that
 * against the expected form. The remaining cases cover float rounding, exact written texts, a
 * write and read round trip, error positions, repeated members and nesting depth.
 */
#include "quillet/link/console/values.hpp"

#include <cmath>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quillet/link/console/testing/fixtures.hpp"

namespace quillet::link::console {
namespace {

using nlohmann::json;

// Integers past what a page's number holds exactly stand as decimal text.
json canonical_unsigned(std::uint64_t n) {
  // Up to this limit, 2^53 - 1, a double holds each integer exactly. One more, 9007199254740992,
  // is compared as text.
  if (n > 9007199254740991ULL) return std::to_string(n);
  return n;
}
// JSON has no infinity, so it is spelled as text; widening other floats to double loses nothing.
json canonical_float(float f) {
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  return static_cast<double>(f);
}
// Follows the same rule as the writers without calling them: mouse button 4 gives "forward", and
// 5, past the five names, stays the number 5.
template <class E, std::size_t N>
json canonical_named(E e, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint32_t>(e);
  if (n < N) return std::string(names[n]);
  return n;
}

// Rebuilds an event as the object form a page would send, with defaults filled in, so a mouse move
// that omitted its stream shows stream 0.
json canonical(const proto::InputEvent& e) {
  using Ev = proto::InputEvent;
  // The variant's index picks the name, so its alternatives must stand in the order of
  // kInputEventNames.
  json j{{"type", kInputEventNames[e.value.index()]}};
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // There is no final else: ReleaseAll matches no branch and keeps just its type. A new
        // alternative with members needs a branch here, or they would go uncompared.
        if constexpr (std::is_same_v<T, Ev::MouseMove>) {
          j["x"] = canonical_float(v.x), j["y"] = canonical_float(v.y), j["stream"] = v.stream;
        } else if constexpr (std::is_same_v<T, Ev::MouseDelta> || std::is_same_v<T, Ev::Wheel>) {
          j["dx"] = v.dx, j["dy"] = v.dy;
        } else if constexpr (std::is_same_v<T, Ev::MouseButton>) {
          j["button"] = canonical_named(v.button, kMouseButtonNames), j["down"] = v.down;
        } else if constexpr (std::is_same_v<T, Ev::Key>) {
          j["code"] = v.code, j["down"] = v.down;
        } else if constexpr (std::is_same_v<T, Ev::Text>) {
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, Ev::Touch>) {
          j["id"] = v.id, j["phase"] = canonical_named(v.phase, kTouchPhaseNames);
          j["x"] = canonical_float(v.x), j["y"] = canonical_float(v.y);
        } else if constexpr (std::is_same_v<T, Ev::System>) {
          j["action"] = canonical_named(v.action, kSystemActionNames);
        }
      },
      e.value);
  return j;
}
// nlohmann::json makes an object of a braced list when each element is a pair that starts with a
// string.
json canonical(const proto::QualitySettings& s) {
  return {{"fps", s.fps},           {"bitrateKbps", s.bitrate_kbps},
          {"maxShort", s.max_short}, {"adaptive", s.adaptive},
          {"codec", canonical_named(s.codec, kCodecNames)}, {"drawCursor", s.draw_cursor}};
}
json canonical(const proto::StreamView& v) { return {{"display", v.display}, {"maxShort", v.max_short}}; }
json canonical(const proto::FileEntry& e) {
  // As in the written form, mtime is present even when unknown, as null, while target appears only
  // when there is one.
  json j{{"path", e.path}, {"kind", canonical_named(e.kind, kFileKindNames)}, {"size", canonical_unsigned(e.size)},
         {"mtime", e.mtime ? json(canonical_unsigned(*e.mtime)) : json(nullptr)}};
  if (e.target) j["target"] = *e.target;
  return j;
}

// Floating members compare as the floats they stand for.
bool same(const json& a, const json& b) {
  // A float read from 0.1 and widened again differs from the double 0.1 in the fixture, so both
  // sides are narrowed first. Two integers skip this branch and must match exactly.
  if (a.is_number() && b.is_number() && (a.is_number_float() || b.is_number_float())) {
    return static_cast<float>(a.get<double>()) == static_cast<float>(b.get<double>());
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that the key sets match.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !same(it.value(), b[it.key()])) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

using Reader = std::function<base::Result<json>(const json&)>;

// Hides the type T behind one signature, so that readers of unrelated types fit in one table. A
// failed read passes its error on, and canon sees only values that were read.
template <class T, class Canon>
Reader reader(Canon canon) {
  return [canon](const json& v) -> base::Result<json> {
    auto r = proto::read_json_value<T>(v);
    if (!r) return std::unexpected(std::move(r).error());
    return canon(*r);
  };
}
// The lambda keeps a reference to the name table and outlives this call, so names must have static
// lifetime, as the arrays in values.hpp do.
template <class E, std::size_t N>
Reader named_reader(const std::array<std::string_view, N>& names) {
  return reader<E>([&names](E e) { return canonical_named(e, names); });
}

// Built at the first call and kept. The keys are the type names used in values.json, so a new type
// there needs an entry here.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table{
      {"u8", reader<std::uint8_t>([](auto n) { return json(n); })},
      {"u16", reader<std::uint16_t>([](auto n) { return json(n); })},
      {"u32", reader<std::uint32_t>([](auto n) { return json(n); })},
      {"u64", reader<std::uint64_t>(canonical_unsigned)},
      {"i16", reader<std::int16_t>([](auto n) { return json(n); })},
      {"i32", reader<std::int32_t>([](auto n) { return json(n); })},
      {"f32", reader<float>(canonical_float)},
      {"text", reader<std::string>([](const std::string& s) { return json(s); })},
      {"bool", reader<bool>([](bool b) { return json(b); })},
      {"Codec", named_reader<proto::Codec>(kCodecNames)},
      {"MouseButton", named_reader<proto::MouseButton>(kMouseButtonNames)},
      {"TouchPhase", named_reader<proto::TouchPhase>(kTouchPhaseNames)},
      {"SystemAction", named_reader<proto::SystemAction>(kSystemActionNames)},
      {"FileKind", named_reader<proto::FileKind>(kFileKindNames)},
      {"FileError", named_reader<proto::FileError>(kFileErrorNames)},
      {"InputEvent", reader<proto::InputEvent>([](const auto& e) { return canonical(e); })},
      {"InputEventList", reader<std::vector<proto::InputEvent>>([](const auto& list) {
         // A default json is null; starting from an array makes an empty list compare as [].
         json out = json::array();
         for (const auto& e : list) out.push_back(canonical(e));
         return out;
       })},
      {"QualitySettings", reader<proto::QualitySettings>([](const auto& s) { return canonical(s); })},
      {"StreamView", reader<proto::StreamView>([](const auto& s) { return canonical(s); })},
      {"FileEntry", reader<proto::FileEntry>([](const auto& e) { return canonical(e); })},
  };
  return table;
}

// A value text as a page sends it: a member given twice in the outermost
// object makes it unreadable too.
base::Result<json> read_text(const Reader& read, std::string_view text) {
  auto doc = proto::read_json(text);
  if (!doc) return base::fail("{}", doc.error().text());
  // Repeats in the outermost object are only listed, with the first value kept, so they must be
  // refused here; the readers would not notice them.
  if (!doc->root_repeats.empty()) return base::fail("a member occurs twice");
  return read(doc->value);
}

TEST(ConsoleValues, ReadAsTheSharedFixtureSays) {
  const json cases = testing::load_fixture("values.json");
  // Guards against a cut-down fixture, with which the loop would pass having checked little or
  // nothing.
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const std::string type = c.at("type");
    const std::string text = c.at("text");
    const auto found = readers().find(type);
    if (found == readers().end()) {
      // Records the failure and goes on, so one unknown type does not hide the results of later
      // cases.
      ADD_FAILURE() << "no reader for " << type;
      continue;
    }
    const auto got = read_text(found->second, text);
    // A null expectation means the text must be refused, not that it reads as null.
    if (c.at("reads").is_null()) {
      EXPECT_FALSE(got) << type << " " << text << " read as " << (got ? got->dump() : "");
    } else if (!got) {
      ADD_FAILURE() << type << " " << text << ": " << got.error().chain_text();
    } else {
      EXPECT_TRUE(same(*got, c.at("reads"))) << type << " " << text << " read as " << got->dump();
    }
  }
}

TEST(ConsoleValues, FloatsPastTheRangeRoundAsIeeeDoes) {
  // Just below halfway to the next power of two stays the largest float;
  // halfway ties to even, which is infinity.
  EXPECT_EQ(proto::json_number_to_float(3.4028235677973362e38), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(proto::json_number_to_float(3.4028235677973366e38)));
  // A value far beyond the range becomes an infinity of the same sign instead of an error.
  EXPECT_EQ(proto::json_number_to_float(-1e300), -std::numeric_limits<float>::infinity());
}

// Covers both forms of an enumeration: a value inside its table gives a quoted name, while
// Codec{3} and FileError{12} lie past 3 and 10 names and give bare numbers. The entry has neither
// time nor target, so it shows null for one and no member for the other.
TEST(ConsoleValues, WrittenForms) {
  struct Case {
    std::function<void(proto::JsonWriter&)> write;
    std::string_view text;
  } cases[] = {
      {[](auto& w) { write_codec(w, proto::Codec::AV1); }, R"("av1")"},
      {[](auto& w) { write_codec(w, proto::Codec{3}); }, "3"},
      {[](auto& w) { write_system_action(w, proto::SystemAction::QuickSettings); }, R"("quickSettings")"},
      {[](auto& w) { write_file_kind(w, proto::FileKind::Dir); }, R"("dir")"},
      {[](auto& w) { write_file_error(w, proto::FileError{12}); }, "12"},
      {[](auto& w) { write_file_entry(w, proto::FileEntry{.path = {"a"}, .kind = proto::FileKind::File, .size = 3}); },
       R"({"path":["a"],"kind":"file","size":3,"mtime":null})"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since the writer puts its text into the string it was given.
    std::string out;
    proto::JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.text);
  }
}

TEST(ConsoleValues, WrittenValuesReadBackEqual) {
  // FileKind{9} has no name, so it must survive the trip as a number; the accented path name
  // checks text outside ASCII.
  const proto::FileEntry entry{.path = {"d", "é"}, .kind = proto::FileKind{9}, .size = 1ULL << 60,
                               .mtime = 5, .target = "t"};
  std::string out;
  proto::JsonWriter w(out);
  write_file_entry(w, entry);
  auto doc = proto::read_json(out);
  ASSERT_TRUE(doc);
  // Comparing a result with a plain value is true only if the read succeeded, so a read error
  // fails here too.
  EXPECT_EQ(proto::read_json_value<proto::FileEntry>(doc->value), entry);
}

TEST(JsonReading, KeepsWhereItStopped) {
  EXPECT_EQ(proto::read_json("{\"a\":\n  tru}").error().line, 2u);
  // Text that ends too early is reported at its last character: "[1,2" has four, hence column 4.
  const auto e = proto::read_json("[1,2").error();
  EXPECT_EQ(e.line, 1u);
  EXPECT_EQ(e.column, 4u);
  EXPECT_EQ(proto::read_json("[1] x").error().column, 5u);
  EXPECT_EQ(proto::json_error_at("m", "ab\ncd", 5).text(), "m at line 2 column 2");
  EXPECT_EQ(proto::JsonReadError{"alone"}.text(), "alone");
}

// The two levels differ: a repeat in the root is listed by name and the first value kept, whereas
// a nested object with a repeat is discarded whole. Its neighbours, such as z, are untouched.
TEST(JsonReading, RepeatsAndDepth) {
  auto doc = proto::read_json(R"({"id":1,"id":2,"x":{"a":1,"a":1},"y":[{"b":1,"b":2}],"z":{"c":1}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root_repeats, std::vector<std::string>{"id"});
  EXPECT_EQ(doc->value["id"], 1) << "the first value stays";
  EXPECT_TRUE(doc->value["x"].is_discarded());
  EXPECT_TRUE(doc->value["y"][0].is_discarded());
  EXPECT_EQ(doc->value["z"]["c"], 1);
  // The two checks fix the limit from both sides: nesting of exactly kMaxJsonDepth is read, and
  // one level more is refused.
  EXPECT_TRUE(proto::read_json(std::string(proto::kMaxJsonDepth, '[') + std::string(proto::kMaxJsonDepth, ']')));
  EXPECT_FALSE(proto::read_json(std::string(proto::kMaxJsonDepth + 1, '[') + std::string(proto::kMaxJsonDepth + 1, ']')));
}

}  // namespace
}  // namespace quillet::link::console
