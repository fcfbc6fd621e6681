// Any text as the console page's values: through the JSON reading layer and
// every value reader; what reads and has a writer is written back and must
// read equal.
#include <string>

#include "fuzz/fuzz.hpp"
#include "quillet/link/console/values.hpp"

using namespace quillet;

namespace {

template <class T>
std::optional<T> read_as(const nlohmann::json& v) {
  auto r = proto::read_json_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class T, class Write>
void round_trip(const nlohmann::json& v, Write write) {
  const auto value = read_as<T>(v);
  if (!value) return;
  std::string text;
  proto::JsonWriter w(text);
  write(w, *value);
  if (!w.ok()) return;  // a text that isn't UTF-8: refused, never sent
  auto again = proto::read_json(text);
  if (!again) fuzz::fail("a written value isn't JSON");
  if (read_as<T>(again->value) != value) fuzz::fail("a written value reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = proto::read_json(fuzz::text(data, size));
  if (!doc) {
    (void)doc.error().text();
    return 0;
  }
  const nlohmann::json& v = doc->value;
  (void)read_as<proto::InputEvent>(v);
  (void)read_as<std::vector<proto::InputEvent>>(v);
  (void)read_as<proto::QualitySettings>(v);
  (void)read_as<std::vector<proto::StreamView>>(v);
  (void)read_as<float>(v);
  (void)read_as<std::int16_t>(v);
  using namespace link::console;
  round_trip<proto::FileEntry>(v, [](auto& w, const auto& e) { write_file_entry(w, e); });
  round_trip<std::vector<proto::FileEntry>>(v, [](auto& w, const auto& list) {
    w.begin_array();
    for (const auto& e : list) write_file_entry(w, e);
    w.end_array();
  });
  round_trip<proto::Codec>(v, [](auto& w, auto c) { write_codec(w, c); });
  round_trip<proto::SystemAction>(v, [](auto& w, auto a) { write_system_action(w, a); });
  round_trip<proto::FileKind>(v, [](auto& w, auto k) { write_file_kind(w, k); });
  round_trip<proto::FileError>(v, [](auto& w, auto e) { write_file_error(w, e); });
  return 0;
}
