/*
 * Converts saved devices to JSON and back, with strict checks on the way in. Writing goes from the
 * list through each device and its quality to the codec; reading follows the same levels, after
 * the text form has been parsed under a size limit and a watch for repeated members. Small helpers
 * check one value each and report a failure as a `Result`, which the callers pass up, adding where
 * it happened, as in "device 0: quality: ...". No state is kept between calls.
 */
#include "quillet/app/config/device_json.hpp"

#include <limits>
#include <optional>
#include <set>
#include <string>

namespace quillet::config {
namespace {

using base::Result;

// The pointer looks into `object` and is good only while that stays alive and unchanged.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member that may be missing or, where `null_ok`, null.
const Json* optional_member(const Json& object, std::string_view name, bool null_ok) {
  const Json* m = member(object, name);
  // A null where `null_ok` is false goes on to the caller's type check and fails there:
  // "name":null ends in "`name` must be a string".
  if (m != nullptr && null_ok && m->is_null()) return nullptr;
  return m;
}

// The parser stores 5 as unsigned and -1 as signed, while a `Json` built from a C++ int is signed
// even when positive, so both forms are handled. The unsigned test comes first because
// `is_number_integer` is true for both. With a max of 255, 256 and -1 fail as out of range, 1.5 as
// not an integer.
Result<std::uint64_t> unsigned_value(const Json& v, std::string_view name, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    if (const auto x = v.get<std::uint64_t>(); x <= max) return x;
  } else if (v.is_number_integer()) {
    // The sign is tested before the cast, which would turn -1 into a huge positive number.
    if (const auto x = v.get<std::int64_t>(); x >= 0 && static_cast<std::uint64_t>(x) <= max) {
      return static_cast<std::uint64_t>(x);
    }
  } else {
    return base::fail("`{}` must be an integer", name);
  }
  return base::fail("`{}` is out of range: {}", name, v.dump());
}

Result<std::int64_t> signed_value(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    // Keeps a value such as 9223372036854775808, one above the largest signed value, from wrapping
    // to a negative number.
    if (const auto x = v.get<std::uint64_t>(); x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(x);
    }
    return base::fail("`{}` is out of range: {}", name, v.dump());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return base::fail("`{}` must be an integer", name);
}

Result<std::string> string_value(const Json& v, std::string_view name) {
  if (!v.is_string()) return base::fail("`{}` must be a string", name);
  return v.get<std::string>();
}

Result<bool> bool_value(const Json& v, std::string_view name) {
  if (!v.is_boolean()) return base::fail("`{}` must be true or false", name);
  return v.get<bool>();
}

Result<std::array<std::uint8_t, 16>> resume_value(const Json& v) {
  if (!v.is_array() || v.size() != 16) return base::fail("`resume` must be an array of 16 bytes");
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(QUILLET_TRY(unsigned_value(v[i], "resume", 255)));
  }
  return out;
}

// Parses JSON text, refusing an object that names a member twice (the
// parser itself would keep one of them silently).
Result<Json> parse_strict(std::string_view text) {
  if (text.size() > kMaxDeviceJson) return base::fail("the device list is larger than {} bytes", kMaxDeviceJson);
  // One set of names for each object still open, innermost last, so two devices may both have
  // "code" but one device may not have it twice.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> twice;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second && !twice) twice = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text, watch);
  } catch (const Json::exception& e) {
    return base::fail("invalid JSON: {}", e.what());
  }
  // Looked at only after the parse succeeded, so broken text is reported as invalid JSON first.
  // `dump` quotes and escapes the name.
  if (twice) return base::fail("duplicate member {}", Json(*twice).dump());
  return j;
}

}  // namespace

Json codec_to_json(Codec c) {
  if (auto name = proto::codec_name(c)) return std::string(*name);
  return static_cast<std::uint32_t>(c);
}

Result<Codec> codec_from_json(const Json& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // The names come from the same `codec_name` that `codec_to_json` writes with. A codec that
    // gains a name has to join this list, or its written form couldn't be read back.
    for (Codec c : {Codec::H264, Codec::H265, Codec::AV1}) {
      if (proto::codec_name(c) == s) return c;
    }
    return base::fail("unknown codec {}, expected one of \"h264\", \"h265\", \"av1\"", j.dump());
  }
  if (j.is_number_integer()) {
    return static_cast<Codec>(QUILLET_TRY(unsigned_value(j, "codec", std::numeric_limits<std::uint32_t>::max())));
  }
  return base::fail("`codec` must be \"h264\", \"h265\", \"av1\" or a number");
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order in the
// output.
Json quality_to_json(const QualitySettings& q) {
  Json j = Json::object();
  j["fps"] = q.fps;
  j["bitrateKbps"] = q.bitrate_kbps;
  j["maxShort"] = q.max_short;
  j["adaptive"] = q.adaptive;
  j["codec"] = codec_to_json(q.codec);
  j["drawCursor"] = q.draw_cursor;
  return j;
}

Result<QualitySettings> quality_from_json(const Json& j) {
  if (!j.is_object()) return base::fail("the quality must be an object");
  const auto number = [&](std::string_view name, std::uint64_t max) -> Result<std::uint64_t> {
    const Json* m = member(j, name);
    if (m == nullptr) return base::fail("missing field `{}`", name);
    return unsigned_value(*m, name, max);
  };
  QualitySettings q;
  // Each limit here is the largest value the field's cast can hold, so nothing is cut off: fps 255
  // passes, 256 fails.
  q.fps = static_cast<std::uint8_t>(QUILLET_TRY(number("fps", 0xFF)));
  q.bitrate_kbps = static_cast<std::uint32_t>(QUILLET_TRY(number("bitrateKbps", 0xFFFF'FFFF)));
  q.max_short = static_cast<std::uint16_t>(QUILLET_TRY(number("maxShort", 0xFFFF)));
  const Json* adaptive = member(j, "adaptive");
  if (adaptive == nullptr) return base::fail("missing field `adaptive`");
  q.adaptive = QUILLET_TRY(bool_value(*adaptive, "adaptive"));
  const Json* codec = member(j, "codec");
  if (codec == nullptr) return base::fail("missing field `codec`");
  q.codec = QUILLET_TRY(codec_from_json(*codec));
  // Looked up with `member`, so a null fails the type check instead of counting as missing.
  if (const Json* m = member(j, "drawCursor")) q.draw_cursor = QUILLET_TRY(bool_value(*m, "drawCursor"));
  return q;
}

Json device_to_json(const Device& d) {
  const auto or_null = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json j = Json::object();
  j["code"] = d.code;
  j["alias"] = or_null(d.alias);
  j["name"] = d.name;
  j["os"] = d.os;
  j["resume"] = d.resume ? Json(*d.resume) : Json(nullptr);
  j["hostKey"] = or_null(d.host_key);
  j["lastUsed"] = d.last_used;
  j["quality"] = d.quality ? quality_to_json(*d.quality) : Json(nullptr);
  j["mouse"] = or_null(d.mouse);
  j["swapCtrlCommand"] = d.swap_ctrl_command;
  return j;
}

Json devices_to_json(std::span<const Device> list) {
  Json j = Json::array();
  for (const Device& d : list) j.push_back(device_to_json(d));
  return j;
}

// The flag given to `optional_member` mirrors `device_to_json`: true for the fields written as
// null when unset, false for the others. A missing member leaves the default of `Device` in place.
Result<Device> device_from_json(const Json& j) {
  if (!j.is_object()) return base::fail("a device must be an object");
  Device d;
  const Json* code = member(j, "code");
  if (code == nullptr) return base::fail("missing field `code`");
  d.code = QUILLET_TRY(string_value(*code, "code"));
  if (const Json* m = optional_member(j, "alias", true)) d.alias = QUILLET_TRY(string_value(*m, "alias"));
  if (const Json* m = optional_member(j, "name", false)) d.name = QUILLET_TRY(string_value(*m, "name"));
  if (const Json* m = optional_member(j, "os", false)) d.os = QUILLET_TRY(string_value(*m, "os"));
  if (const Json* m = optional_member(j, "resume", true)) d.resume = QUILLET_TRY(resume_value(*m));
  if (const Json* m = optional_member(j, "hostKey", true)) d.host_key = QUILLET_TRY(string_value(*m, "hostKey"));
  if (const Json* m = optional_member(j, "lastUsed", false)) d.last_used = QUILLET_TRY(signed_value(*m, "lastUsed"));
  if (const Json* m = optional_member(j, "quality", true)) {
    d.quality = QUILLET_TRY(quality_from_json(*m), "quality");
  }
  if (const Json* m = optional_member(j, "mouse", true)) d.mouse = QUILLET_TRY(string_value(*m, "mouse"));
  if (const Json* m = optional_member(j, "swapCtrlCommand", false)) {
    d.swap_ctrl_command = QUILLET_TRY(bool_value(*m, "swapCtrlCommand"));
  }
  return d;
}

Result<std::vector<Device>> devices_from_json(const Json& j) {
  if (!j.is_array()) return base::fail("the device list must be an array");
  std::vector<Device> out;
  out.reserve(j.size());
  // The index counts from 0, so a bad second entry is reported as "device 1: ...", and the devices
  // read before it are dropped with the list.
  for (std::size_t i = 0; i < j.size(); ++i) out.push_back(QUILLET_TRY(device_from_json(j[i]), "device {}", i));
  return out;
}

// Repeated members can be caught only on this path, since a `Json` already built holds a name
// once.
Result<std::vector<Device>> devices_from_json_text(std::string_view text) {
  return devices_from_json(QUILLET_TRY(parse_strict(text)));
}

}  // namespace quillet::config
