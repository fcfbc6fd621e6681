#include "quillet/proto/crosscheck_table.hpp"

#include "quillet/proto/schema_test_types.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto::crosscheck {
namespace {

using namespace testing;

template <class T>
std::string roundtrip(ByteView input) {
  auto v = decode<T>(input);
  if (!v) return "error " + v.error().text();
  return "ok " + to_hex(encode_to_bytes(*v));
}

template <class T>
std::string roundtrip_message(ByteView input) {
  auto v = decode_message<T>(input);
  if (!v) return "error " + v.error().text();
  if (const auto* s = std::get_if<Skipped>(&*v))
    return "skip " + (s->variant ? std::to_string(*s->variant) : std::string("none"));
  return "ok " + to_hex(encode_to_bytes(std::get<T>(*v)));
}

template <class T>
void add(std::vector<std::pair<std::string, Bytes>>& out, std::string name, const T& v) {
  out.emplace_back(std::move(name), encode_to_bytes(v));
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> encoded_values() {
  std::vector<std::pair<std::string, Bytes>> out;
  add(out, "scalars", Scalars{255, 65535, 4294967295u, 18446744073709551615ull, -32768, -2147483648,
                              -9223372036854775807 - 1, true, 0.5f, "h\xC3\xA9", {0, 255}, {10, 0, 0, 1}});
  add(out, "scalars_small", Scalars{0, 24, 256, 65536, 23, -24, -25, false, -1.5f, "", {}, {}});
  add(out, "sample", Sample{.id = 7, .data = {0x61, 0x62}});
  add(out, "sample_note", Sample{.id = 7, .token = std::array<std::uint8_t, 16>{1}, .data = {}, .note = "n"});
  add(out, "flags_default", Flags{.after = 300});
  add(out, "flags_set", Flags{.after = 300, .stream = 2, .extra = true});
  add(out, "circle", Shape{Shape::Circle{5, static_cast<Colour>(9)}});
  add(out, "empty", Shape{Shape::Empty{}});
  add(out, "ip", Shape{Shape::Ip{{10, 0, 0, 1}}});
  add(out, "holder", Holder{.shape = Shape{Shape::Empty{}},
                            .after = 1,
                            .events = {Event{Event::Move{0.25f}}, Event{Event::Nest{Shape{Shape::Ip{{1, 2, 3, 4}}}}}},
                            .event = Event{Event::Move{1.0f}}});
  add(out, "answer", Answer{.refusal = 4, .pairing = Bytes{0x42}, .noise = {1, 2}});
  add(out, "answer_min", Answer{.noise = {}});
  return out;
}

const std::map<std::string, std::function<std::string(ByteView)>>& decoders() {
  static const std::map<std::string, std::function<std::string(ByteView)>> table{
      {"Scalars", roundtrip<Scalars>},
      {"Sample", roundtrip<Sample>},
      {"Flags", roundtrip<Flags>},
      {"Shape", roundtrip_message<Shape>},
      {"Holder", roundtrip<Holder>},
      {"Answer", roundtrip<Answer>},
  };
  return table;
}

}  // namespace quillet::proto::crosscheck
