/*
 * Turns the host's status and a tray's commands into compact JSON text and back. A command is
 * written as an object whose "type" comes from a tag table, indexed by the variant's alternative,
 * and a visitor then adds the fields. Reading goes the other way: the line is parsed, the tag is
 * looked up in the same table, and its position picks the case that reads the fields. The variant,
 * the table and that switch must therefore keep the same order. Failures come back as results
 * whose text names the field and what was expected.
 */
#include "quillet/app/service/pipe_messages.hpp"

#include <algorithm>
#include <array>

#include "quillet/app/config/device_json.hpp"
#include "quillet/link/host/status_json.hpp"
#include "quillet/proto/json_read.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::service {
namespace {

// The position is the link between writing and reading: it equals ToAgent's index() and the case
// number in read_command. "setLanguage" is at 7, as SetLanguage is in the variant. A new command
// needs its place in all three, and swapping two entries here would still compile.
constexpr std::array<std::string_view, 10> kTags = {
    "kickAll",       "newCode",           "setAutostart", "saveDevices",  "newPairingCode",
    "forgetPaired",  "saveControllerKey", "setLanguage",  "setLockOnEnd", "setUpdate"};

// A text from the line for an error message: at most 32 bytes, cut on a
// character boundary.
std::string cut_text(std::string_view text) {
  if (text.size() > 32) {
    std::size_t n = 32;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return fmt::format("\"{}…\"", text.substr(0, n));
  }
  return fmt::format("\"{}\"", text);
}

std::string tag_list() {
  std::string out;
  for (std::string_view t : kTags) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", t);
  return out;
}

// Adds a command's own fields to the object that to_agent_json has opened and will close.
// std::visit needs an overload for each alternative, so a command added to the variant without one
// here doesn't compile.
struct Writer {
  proto::JsonWriter& w;
  void operator()(const to_agent::KickAll&) const {}
  void operator()(const to_agent::NewCode&) const {}
  void operator()(const to_agent::SetAutostart& m) const { w.key("on").boolean(m.on); }
  void operator()(const to_agent::SaveDevices& m) const {
    // An indent of -1 keeps the list on one line, as the framing needs. With the replace handler,
    // a string that isn't valid UTF-8 gets replacement characters; the default handler would
    // throw.
    w.key("devices").raw(config::devices_to_json(m.devices).dump(-1, ' ', false,
                                                                 nlohmann::json::error_handler_t::replace));
  }
  void operator()(const to_agent::NewPairingCode&) const {}
  void operator()(const to_agent::ForgetPaired&) const {}
  void operator()(const to_agent::SaveControllerKey& m) const { w.member("key", m.key); }
  void operator()(const to_agent::SetLanguage& m) const {
    w.member("lang", m.lang == config::UiLanguage::Zh ? "zh" : "en");
  }
  void operator()(const to_agent::SetLockOnEnd& m) const { w.key("on").boolean(m.on); }
  void operator()(const to_agent::SetUpdate& m) const {
    w.member("channel", m.channel == config::UpdateChannel::Prerelease ? "prerelease" : "stable");
    w.key("check").boolean(m.check);
  }
};

// The line as one JSON value; errors give the line and column.
base::Result<proto::JsonDocument> parse_line(std::string_view line) {
  auto doc = proto::read_json(line);
  if (!doc) return base::fail("{}", doc.error().text());
  return std::move(*doc);
}

// A parsed JSON object holds one value per name, so a repeat can't be seen there; the reader lists
// the repeated names of the top-level object separately.
bool repeated(const proto::JsonDocument& doc, std::string_view name) {
  return std::find(doc.root_repeats.begin(), doc.root_repeats.end(), name) != doc.root_repeats.end();
}

// A field of a command: there once, of the expected type. The value itself
// is never quoted.
base::Result<const nlohmann::json*> field(const proto::JsonDocument& doc, std::string_view name) {
  if (repeated(doc, name)) return base::fail("duplicate field `{}`", name);
  const auto it = doc.value.find(name);
  if (it == doc.value.end()) return base::fail("missing field `{}`", name);
  // The pointer leads into `doc`, so it may be used only while the document lives.
  return &*it;
}

base::Result<bool> bool_field(const proto::JsonDocument& doc, std::string_view name) {
  const nlohmann::json* v = QUILLET_TRY(field(doc, name));
  if (!v->is_boolean()) return base::fail("field `{}`: invalid type: {}, expected a boolean", name, proto::json_kind(*v));
  return v->get<bool>();
}

base::Result<std::string> string_field(const proto::JsonDocument& doc, std::string_view name) {
  const nlohmann::json* v = QUILLET_TRY(field(doc, name));
  if (!v->is_string()) return base::fail("field `{}`: invalid type: {}, expected a string", name, proto::json_kind(*v));
  return v->get<std::string>();
}

// `tag` is a position in kTags, already checked by read_to_agent. Fields that a command doesn't
// use are ignored, not refused.
base::Result<ToAgent> read_command(const proto::JsonDocument& doc, std::size_t tag) {
  switch (tag) {
    case 0: return to_agent::KickAll{};
    case 1: return to_agent::NewCode{};
    case 2: return to_agent::SetAutostart{QUILLET_TRY(bool_field(doc, "on"))};
    case 3: {
      const nlohmann::json* v = QUILLET_TRY(field(doc, "devices"));
      auto devices = config::devices_from_json(config::Json(*v));
      // The parser's own reason is dropped for a fixed text, so nothing from the list can reach
      // the message.
      if (!devices) return base::fail("field `devices`: expected a list of devices");
      return to_agent::SaveDevices{std::move(*devices)};
    }
    case 4: return to_agent::NewPairingCode{};
    case 5: return to_agent::ForgetPaired{};
    case 6: {
      const nlohmann::json* v = QUILLET_TRY(field(doc, "key"));
      if (!v->is_string()) return base::fail("field `key`: invalid type: {}, expected a string", proto::json_kind(*v));
      return to_agent::SaveControllerKey{v->get<std::string>()};
    }
    case 7: {
      const std::string lang = QUILLET_TRY(string_field(doc, "lang"));
      if (lang == "zh") return to_agent::SetLanguage{config::UiLanguage::Zh};
      if (lang == "en") return to_agent::SetLanguage{config::UiLanguage::En};
      return base::fail("field `lang`: unknown variant {}, expected `zh` or `en`", cut_text(lang));
    }
    case 8: return to_agent::SetLockOnEnd{QUILLET_TRY(bool_field(doc, "on"))};
    // This is tag 9, setUpdate. A tag added to the table without a case of its own would also land
    // here.
    default: {
      const std::string channel = QUILLET_TRY(string_field(doc, "channel"));
      to_agent::SetUpdate m;
      if (channel == "prerelease") {
        m.channel = config::UpdateChannel::Prerelease;
      } else if (channel != "stable") {
        return base::fail("field `channel`: unknown variant {}, expected `stable` or `prerelease`", cut_text(channel));
      }
      m.check = QUILLET_TRY(bool_field(doc, "check"));
      return m;
    }
  }
}

}  // namespace

std::string agent_status_json(const AgentStatus& s) {
  std::string out;
  proto::JsonWriter w(out);
  w.begin_object().key("host");
  link::host::write_host_status(w, s.host);
  w.key("autostart").boolean(s.autostart).end_object();
  return out;
}

std::string to_agent_json(const ToAgent& m) {
  std::string out;
  proto::JsonWriter w(out);
  w.begin_object().member("type", kTags[m.index()]);
  std::visit(Writer{w}, m);
  w.end_object();
  return out;
}

base::Result<AgentStatus> read_agent_status(std::string_view line) {
  const proto::JsonDocument doc = QUILLET_TRY(parse_line(line));
  if (!doc.value.is_object()) return base::fail("invalid type: {}, expected struct AgentStatus", proto::json_kind(doc.value));
  // `host` is looked up directly below, not through field(), so its repeats have to be refused
  // here.
  for (std::string_view name : {"host", "autostart"}) {
    if (repeated(doc, name)) return base::fail("duplicate field `{}`", name);
  }
  const auto host = doc.value.find("host");
  if (host == doc.value.end()) return base::fail("missing field `host`");
  AgentStatus s;
  s.host = QUILLET_TRY(link::host::read_host_status_value(*host), "field `host`");
  s.autostart = QUILLET_TRY(bool_field(doc, "autostart"));
  return s;
}

base::Result<ToAgent> read_to_agent(std::string_view line) {
  const proto::JsonDocument doc = QUILLET_TRY(parse_line(line));
  if (!doc.value.is_object()) return base::fail("invalid type: {}, expected internally tagged enum ToAgent", proto::json_kind(doc.value));
  if (repeated(doc, "type")) return base::fail("duplicate field `type`");
  // The tag may stand anywhere in the object. For {"on":true,"type":"setAutostart"} the lookup
  // gives position 2, and case 2 then reads "on".
  const auto type = doc.value.find("type");
  if (type == doc.value.end()) return base::fail("missing field `type`");
  if (!type->is_string()) return base::fail("field `type`: invalid type: {}, expected a string", proto::json_kind(*type));
  const auto& tag = type->get_ref<const std::string&>();
  // The comparison is exact, including case: "SetUpdate" is an unknown variant.
  const auto it = std::find(kTags.begin(), kTags.end(), tag);
  if (it == kTags.end()) return base::fail("unknown variant {}, expected one of {}", cut_text(tag), tag_list());
  return read_command(doc, static_cast<std::size_t>(it - kTags.begin()));
}

}  // namespace quillet::service
