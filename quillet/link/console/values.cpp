/*
 * Turns the page's JSON values into the program's own types and writes such types back as JSON.
 * The readers share one course: open a JsonRecord on the value, take its members, then finish the
 * record, leaving with an error at the first step that fails. An input event needs its tag settled
 * first, because the tag decides which members are read. The enumeration writers share one lookup,
 * in which a value's number is its place in a name table.
 */
#include "quillet/link/console/values.hpp"

namespace quillet::link::console {
namespace {

// The order of each name table must follow the enumeration's numbers. With the three codec names,
// 2 is written as "av1", while 3 is past the end and is written as the bare number 3.
template <class E, std::size_t N>
void write_named(proto::JsonWriter& w, E value, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint32_t>(value);
  if (n < N) {
    w.string(names[n]);
  } else {
    w.u64(n);
  }
}

}  // namespace

proto::QualitySettings default_quality() {
  return proto::QualitySettings{.fps = 30, .bitrate_kbps = 4000, .max_short = 1080, .adaptive = true,
                                .codec = proto::Codec::H264, .draw_cursor = false};
}

void write_codec(proto::JsonWriter& w, proto::Codec c) { write_named(w, c, kCodecNames); }
void write_system_action(proto::JsonWriter& w, proto::SystemAction a) { write_named(w, a, kSystemActionNames); }
void write_file_kind(proto::JsonWriter& w, proto::FileKind k) { write_named(w, k, kFileKindNames); }
void write_file_error(proto::JsonWriter& w, proto::FileError e) { write_named(w, e, kFileErrorNames); }

void write_file_entry(proto::JsonWriter& w, const proto::FileEntry& e) {
  // The path is written as an array with one string per name, not as one joined string, so no
  // separator has to be chosen or escaped.
  w.begin_object().key("path").begin_array();
  for (const auto& name : e.path) w.string(name);
  w.end_array();
  w.key("kind");
  write_file_kind(w, e.kind);
  w.key("size").u64(e.size);
  w.key("mtime");
  if (e.mtime) {
    w.u64(*e.mtime);
  } else {
    w.null();
  }
  if (e.target) w.key("target").string(*e.target);
  w.end_object();
}

}  // namespace quillet::link::console

namespace quillet::proto {
namespace {

using Ev = InputEvent;

// The members of one variant, after its tag.
base::Result<Ev> read_input_variant(std::uint32_t tag, JsonRecord& r) {
  // The case numbers are positions in kInputEventNames, so "wheel" arrives here as 3. A change to
  // that table's order has to be made here as well.
  switch (tag) {
    case 0: {
      Ev::MouseMove m{};
      m.x = QUILLET_TRY(r.required<float>("x"));
      m.y = QUILLET_TRY(r.required<float>("y"));
      // A page may leave the stream out; the move then belongs to stream 0.
      m.stream = QUILLET_TRY(r.or_default<std::uint8_t>("stream", 0));
      return Ev{m};
    }
    case 1: {
      Ev::MouseDelta m{};
      m.dx = QUILLET_TRY(r.required<std::int32_t>("dx"));
      m.dy = QUILLET_TRY(r.required<std::int32_t>("dy"));
      return Ev{m};
    }
    case 2: {
      Ev::MouseButton m{};
      m.button = QUILLET_TRY(r.required<MouseButton>("button"));
      m.down = QUILLET_TRY(r.required<bool>("down"));
      return Ev{m};
    }
    case 3: {
      Ev::Wheel m{};
      m.dx = QUILLET_TRY(r.required<std::int16_t>("dx"));
      m.dy = QUILLET_TRY(r.required<std::int16_t>("dy"));
      return Ev{m};
    }
    case 4: {
      Ev::Key m;
      m.code = QUILLET_TRY(r.required<std::string>("code"));
      m.down = QUILLET_TRY(r.required<bool>("down"));
      return Ev{std::move(m)};
    }
    case 5: {
      Ev::Text m;
      m.text = QUILLET_TRY(r.required<std::string>("text"));
      return Ev{std::move(m)};
    }
    // Has no members to read, but the caller still finishes the record afterwards.
    case 6: return Ev{Ev::ReleaseAll{}};
    case 7: {
      Ev::Touch m{};
      m.id = QUILLET_TRY(r.required<std::uint8_t>("id"));
      m.phase = QUILLET_TRY(r.required<TouchPhase>("phase"));
      m.x = QUILLET_TRY(r.required<float>("x"));
      m.y = QUILLET_TRY(r.required<float>("y"));
      return Ev{m};
    }
    case 8: {
      Ev::System m{};
      m.action = QUILLET_TRY(r.required<SystemAction>("action"));
      return Ev{m};
    }
    default: break;
  }
  // The caller has already refused tags past the name table, so this is reached only if the table
  // grows without a case being added here.
  return base::fail("unknown variant {}, expected 0 to 8", tag);
}

}  // namespace

// Accepts an object with its tag under "type", or an array with the tag as first element. The tag
// may be a name or a number: "key" and 4 select the same variant.
base::Result<InputEvent> JsonRead<InputEvent>::read(const nlohmann::json& v) {
  const nlohmann::json* tag_value = nullptr;
  if (v.is_object()) {
    const auto it = v.find("type");
    if (it == v.end()) return base::fail("missing field `type`");
    tag_value = &*it;
  } else if (v.is_array()) {
    // Must come before v[0]: indexing a const array past its end is undefined in nlohmann::json.
    if (v.empty()) return base::fail("invalid length 0, expected an InputEvent");
    tag_value = &v[0];
  } else if (v.is_discarded()) {
    // The JSON reading layer marks a nested object with a repeated member as discarded, so it gets
    // its own message here instead of a wrong-type one.
    return base::fail("a member occurs twice in InputEvent");
  } else {
    return base::fail("invalid type: {}, expected an InputEvent", json_kind(v));
  }
  const auto tag = QUILLET_TRY(read_json_name_or_number(*tag_value, link::console::kInputEventNames));
  // Numbers without a name are kept for plain enumerations, but an event with an unknown tag has
  // no known members, so 9 and above are refused.
  if (tag >= link::console::kInputEventNames.size()) return base::fail("unknown variant {}, expected 0 to 8", tag);
  auto record = QUILLET_TRY(JsonRecord::open(v, "InputEvent", 1));
  auto event = QUILLET_TRY(read_input_variant(tag, record));
  // Finishing comes after the variant has taken its members; an error here discards the event
  // already built.
  QUILLET_TRY(record.finish());
  return event;
}

base::Result<QualitySettings> JsonRead<QualitySettings>::read(const nlohmann::json& v) {
  auto r = QUILLET_TRY(JsonRecord::open(v, "QualitySettings"));
  QualitySettings s;
  s.fps = QUILLET_TRY(r.required<std::uint8_t>("fps"));
  s.bitrate_kbps = QUILLET_TRY(r.required<std::uint32_t>("bitrateKbps"));
  s.max_short = QUILLET_TRY(r.required<std::uint16_t>("maxShort"));
  s.adaptive = QUILLET_TRY(r.required<bool>("adaptive"));
  s.codec = QUILLET_TRY(r.required<Codec>("codec"));
  // The one member a page may omit. The default matches the one in default_quality().
  s.draw_cursor = QUILLET_TRY(r.or_default<bool>("drawCursor", false));
  QUILLET_TRY(r.finish());
  return s;
}

base::Result<StreamView> JsonRead<StreamView>::read(const nlohmann::json& v) {
  auto r = QUILLET_TRY(JsonRecord::open(v, "StreamView"));
  StreamView s;
  s.display = QUILLET_TRY(r.required<std::uint8_t>("display"));
  s.max_short = QUILLET_TRY(r.or_default<std::uint16_t>("maxShort", 0));
  QUILLET_TRY(r.finish());
  return s;
}

// Reads back what write_file_entry writes: a target that was left out becomes an empty optional,
// and a kind without a name keeps its number.
base::Result<FileEntry> JsonRead<FileEntry>::read(const nlohmann::json& v) {
  auto r = QUILLET_TRY(JsonRecord::open(v, "FileEntry"));
  FileEntry e;
  e.path = QUILLET_TRY(r.required<std::vector<std::string>>("path"));
  e.kind = QUILLET_TRY(r.required<FileKind>("kind"));
  e.size = QUILLET_TRY(r.required<std::uint64_t>("size"));
  e.mtime = QUILLET_TRY(r.or_default<std::optional<std::uint64_t>>("mtime", std::nullopt));
  e.target = QUILLET_TRY(r.or_default<std::optional<std::string>>("target", std::nullopt));
  QUILLET_TRY(r.finish());
  return e;
}

}  // namespace quillet::proto
