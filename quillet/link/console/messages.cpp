/*
 * Writes the program's messages to the page as JSON text. Each public function sets up or receives
 * a writer, opens the object and lets std::visit pick the overload for the alternative held:
 * message_members for a whole message, event_members for the session event inside it. All of them
 * append to the same string through the one writer, so the order of calls is the order of members
 * in the text. Whether every text could be written is asked once, at the end, through the writer's
 * ok().
 */
#include "quillet/link/console/messages.hpp"

#include <array>
#include <type_traits>

#include "quillet/link/console/values.hpp"

namespace quillet::link::console {
namespace {

using proto::JsonWriter;

// Only a starting capacity; a longer message makes the string grow.
constexpr std::size_t kInitialReserve = 128;

// Indexed by the position of the alternative in SessionEvent's variant, so the order here must
// follow the order there. A new alternative needs its name at the same place.
constexpr std::array<std::string_view, 11> kEventTypes{
    "hello", "encoder", "displays", "stats", "notice", "clipboard", "clipboardFiles", "fileError", "mic", "privacy",
    "closed"};
// These three tables are indexed by the enum's numeric value; moving a name changes what the page
// is told.
constexpr std::array<std::string_view, 5> kPlatformNames{"windows", "mac", "linux", "android", "ios"};
constexpr std::array<std::string_view, 8> kMicStateNames{"unsupported", "noDevice",  "ready",     "busy",
                                                         "failed",      "steamMissing", "preparing", "setupFailed"};
constexpr std::array<std::string_view, 6> kPrivacyStateNames{"unavailable", "notAllowed", "off",
                                                             "starting",    "on",         "failed"};

// A value the table doesn't know goes out as its number instead of being lost. With the five
// platform names, 2 becomes "linux" and 7 becomes the number 7.
template <class E, std::size_t N>
void name_or_number(JsonWriter& w, E value, const std::array<std::string_view, N>& names) {
  const auto n = static_cast<std::uint32_t>(value);
  if (n < N) {
    w.string(names[n]);
  } else {
    w.u64(n);
  }
}

// The member is always there, null when there is no text, so the page can tell that from an empty
// string.
void optional_text(JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void optional_float(JsonWriter& w, const std::optional<float>& v) {
  if (v) {
    w.f32(*v);
  } else {
    w.null();
  }
}

void u8_list(JsonWriter& w, const std::vector<std::uint8_t>& list) {
  w.begin_array();
  for (auto v : list) w.u64(v);
  w.end_array();
}

void display_list(JsonWriter& w, const std::vector<proto::DisplayInfo>& displays) {
  w.begin_array();
  for (const auto& d : displays) {
    w.begin_object()
        .member_u64("index", d.index)
        .member("name", d.name)
        .key("x").i64(d.x)
        .key("y").i64(d.y)
        .member_u64("width", d.width)
        .member_u64("height", d.height)
        .key("primary").boolean(d.primary)
        .end_object();
  }
  w.end_array();
}

// The kind is written for every notice, and the branches add members only for those that carry
// data. A new kind with data compiles without a branch here, but then its data is silently left
// out.
void write_notice(JsonWriter& w, const proto::Notice& notice) {
  w.begin_object().member("kind", notice.text_form());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, proto::Notice::CaptureFailed> || std::is_same_v<T, proto::Notice::AudioFailed>) {
          w.member("detail", v.detail);
        } else if constexpr (std::is_same_v<T, proto::Notice::MissingPermissions>) {
          w.key("screen").boolean(v.screen).key("input").boolean(v.input);
        } else if constexpr (std::is_same_v<T, proto::Notice::Awdl>) {
          w.key("active").boolean(v.active);
        }
      },
      notice.value);
  w.end_object();
}

// First of the overloads that write_session_event chooses from, one for each alternative. They
// write members only; the caller has opened the object and written "type", and closes it
// afterwards.
void event_members(JsonWriter& w, const SessionEvent::Hello& e) {
  const proto::HostHello& h = e.hello;
  w.member("hostname", h.hostname).member("os", h.os).member("version", h.version);
  w.key("displays");
  display_list(w, h.displays);
  w.member_u64("current", h.current_display);
  w.key("shown");
  u8_list(w, h.shown);
  w.member_u64("maxStreams", h.max_streams);
  w.key("codecs").begin_array();
  for (auto c : h.codecs) write_codec(w, c);
  w.end_array();
  // A list of codecs or actions may hold values without a name, and so may the platform: a number
  // stands in its place then.
  w.key("platform");
  name_or_number(w, h.platform, kPlatformNames);
  w.key("touch").boolean(h.touch);
  w.key("actions").begin_array();
  for (auto a : h.actions) write_system_action(w, a);
  w.end_array();
}

void event_members(JsonWriter& w, const SessionEvent::Encoder& e) {
  w.member_u64("stream", e.info.stream).key("codec");
  write_codec(w, e.info.codec);
  w.member("name", e.info.name)
      .key("hardware").boolean(e.info.hardware)
      .member_u64("width", e.info.width)
      .member_u64("height", e.info.height);
}

void event_members(JsonWriter& w, const SessionEvent::Displays& e) {
  w.key("displays");
  display_list(w, e.displays);
  w.member_u64("current", e.current).key("shown");
  u8_list(w, e.shown);
}

// The round trip and jitter may be unknown and are then null. The plain floats also become null
// when they are not finite, since JSON has no form for NaN or infinity.
void event_members(JsonWriter& w, const StatsFigures& s) {
  w.key("fps").f32(s.fps).key("kbps").f32(s.kbps).key("rttMs");
  optional_float(w, s.rtt_ms);
  w.key("jitterMs");
  optional_float(w, s.jitter_ms);
  w.key("stallPct").f32(s.stall_pct)
      .member_u64("width", s.width)
      .member_u64("height", s.height)
      .member_u64("frames", s.frames)
      .key("direct").boolean(s.direct);
}

void event_members(JsonWriter& w, const SessionEvent::Notice& e) {
  w.key("notice");
  write_notice(w, e.notice);
}

void event_members(JsonWriter& w, const SessionEvent::Clipboard& e) { w.member("text", e.text); }

void event_members(JsonWriter& w, const SessionEvent::ClipboardFiles& e) {
  w.member_u64("clip", e.clip).key("items").begin_array();
  for (const auto& item : e.items) write_file_entry(w, item);
  w.end_array();
}

void event_members(JsonWriter& w, const SessionEvent::FileError& e) {
  w.member("name", e.name).key("error");
  write_file_error(w, e.error);
}

void event_members(JsonWriter& w, const SessionEvent::Mic& e) {
  w.key("state");
  name_or_number(w, e.state, kMicStateNames);
  w.key("detail");
  optional_text(w, e.detail);
}

void event_members(JsonWriter& w, const SessionEvent::Privacy& e) {
  w.key("state");
  name_or_number(w, e.state, kPrivacyStateNames);
  w.key("detail");
  optional_text(w, e.detail);
}

void event_members(JsonWriter& w, const SessionEvent::Closed& e) {
  w.key("reason");
  relay::write_problem(w, e.reason);
  w.key("retry").boolean(e.retry);
}

// Names stay separate elements instead of being joined, so no separator has to be chosen or
// escaped. An empty path gives [].
void path_list(JsonWriter& w, const proto::FilePath& path) {
  w.begin_array();
  for (const auto& name : path) w.string(name);
  w.end_array();
}

// Exactly one of "ok" and "err" is written. A result of JSON null still counts as success and
// gives "ok":null.
void message_members(JsonWriter& w, const ConsoleMessage::Reply& m) {
  w.member("type", "reply").member_u64("id", m.id);
  if (const auto* ok = std::get_if<nlohmann::json>(&m.result)) {
    w.key("ok").value(*ok);
  } else {
    w.key("err");
    relay::write_problem(w, std::get<proto::Problem>(m.result));
  }
}

void message_members(JsonWriter& w, const ConsoleMessage::Server& m) {
  w.member("type", "server").key("state");
  relay::write_server_state(w, m.state);
}

void message_members(JsonWriter& w, const ConsoleMessage::Event& m) {
  w.member("type", "event").member_u64("ch", m.ch).key("event");
  // The event nests its own object, with its own "type", through the same writer.
  write_session_event(w, m.event);
}

void message_members(JsonWriter& w, const ConsoleMessage::HostOnline& m) {
  w.member("type", "hostOnline").member_u64("code", m.code);
}

void message_members(JsonWriter& w, const ConsoleMessage::FileList& m) {
  w.member("type", "fileList").member_u64("req", m.req).key("path");
  path_list(w, m.path);
}

// The offset has 64 bits and the length 32, so files beyond 4 GiB can be addressed while one
// request stays small.
void message_members(JsonWriter& w, const ConsoleMessage::FileRead& m) {
  w.member("type", "fileRead").member_u64("req", m.req).key("path");
  path_list(w, m.path);
  w.member_u64("offset", m.offset).member_u64("len", m.len);
}

}  // namespace

std::string_view event_type(const SessionEvent& e) { return kEventTypes[e.value.index()]; }

void write_session_event(JsonWriter& w, const SessionEvent& e) {
  w.begin_object().member("type", event_type(e));
  std::visit([&](const auto& v) { event_members(w, v); }, e.value);
  w.end_object();
}

// A failure inside any nested writer surfaces only in the final ok(). By then part of the text has
// been appended, so the caller must discard `out` on false.
bool write_console_message(std::string& out, const ConsoleMessage& m) {
  JsonWriter w(out);
  w.begin_object();
  std::visit([&](const auto& v) { message_members(w, v); }, m.value);
  w.end_object();
  return w.ok();
}

// Spells out the same members as the Event overload of message_members, so that the event needn't
// be copied into a message. The two must be changed together, or the page would get two forms of
// one message.
bool write_event_message(std::string& out, std::uint32_t ch, const SessionEvent& e) {
  JsonWriter w(out);
  w.begin_object().member("type", "event").member_u64("ch", ch).key("event");
  write_session_event(w, e);
  w.end_object();
  return w.ok();
}

// Returning none on failure keeps the half-written text from leaving this function.
std::optional<std::string> console_message_text(const ConsoleMessage& m) {
  std::string out;
  out.reserve(kInitialReserve);
  if (!write_console_message(out, m)) return std::nullopt;
  return out;
}

std::optional<std::string> session_event_text(const SessionEvent& e) {
  std::string out;
  out.reserve(kInitialReserve);
  JsonWriter w(out);
  write_session_event(w, e);
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace quillet::link::console
