// The value types the console page and the program exchange inside their JSON
// texts: reading them from the page (input events, quality settings, stream
// views, file entries and the name-or-number enumerations) and writing those
// the program sends.
//
// Enumerations read from a name (exact, case-sensitive) or a number; a number
// past the last name is kept as an unnamed value. The program writes a named
// value as its name and an unnamed one as its bare number.
#pragma once

#include <array>
#include <string_view>

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/file_msg.hpp"
#include "quillet/proto/input_event.hpp"
#include "quillet/proto/json_read.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::link::console {

inline constexpr std::array<std::string_view, 3> kCodecNames{"h264", "h265", "av1"};
inline constexpr std::array<std::string_view, 5> kMouseButtonNames{"left", "right", "middle", "back", "forward"};
inline constexpr std::array<std::string_view, 4> kTouchPhaseNames{"down", "move", "up", "cancel"};
inline constexpr std::array<std::string_view, 10> kSystemActionNames{
    "back",       "home",     "recents",   "notifications", "quickSettings",
    "screenshot", "lockScreen", "powerMenu", "volumeUp",     "volumeDown"};
inline constexpr std::array<std::string_view, 3> kFileKindNames{"file", "dir", "link"};
inline constexpr std::array<std::string_view, 10> kFileErrorNames{
    "notFound", "denied", "changed", "io", "tooLarge", "expired", "invalid", "busy", "tooMany", "closed"};
inline constexpr std::array<std::string_view, 9> kInputEventNames{
    "mouseMove", "mouseDelta", "mouseButton", "wheel", "key", "text", "releaseAll", "touch", "system"};

// The quality a connect starts with when the page names none.
[[nodiscard]] proto::QualitySettings default_quality();

// Writers.
void write_codec(proto::JsonWriter& w, proto::Codec c);
void write_system_action(proto::JsonWriter& w, proto::SystemAction a);
void write_file_kind(proto::JsonWriter& w, proto::FileKind k);
void write_file_error(proto::JsonWriter& w, proto::FileError e);
// Members in order; "mtime" always (null when unknown), "target" only when there is one.
void write_file_entry(proto::JsonWriter& w, const proto::FileEntry& e);

}  // namespace quillet::link::console

// Readers, as specialisations of the reading layer's JsonRead.
namespace quillet::proto {

template <class E, const auto& Names>
struct JsonReadNamed {
  static base::Result<E> read(const nlohmann::json& v) {
    auto n = read_json_name_or_number(v, Names);
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<E>(*n);
  }
};

template <>
struct JsonRead<Codec> : JsonReadNamed<Codec, link::console::kCodecNames> {};
template <>
struct JsonRead<MouseButton> : JsonReadNamed<MouseButton, link::console::kMouseButtonNames> {};
template <>
struct JsonRead<TouchPhase> : JsonReadNamed<TouchPhase, link::console::kTouchPhaseNames> {};
template <>
struct JsonRead<SystemAction> : JsonReadNamed<SystemAction, link::console::kSystemActionNames> {};
template <>
struct JsonRead<FileKind> : JsonReadNamed<FileKind, link::console::kFileKindNames> {};
template <>
struct JsonRead<FileError> : JsonReadNamed<FileError, link::console::kFileErrorNames> {};

template <>
struct JsonRead<InputEvent> {
  static base::Result<InputEvent> read(const nlohmann::json& v);
};
template <>
struct JsonRead<QualitySettings> {
  static base::Result<QualitySettings> read(const nlohmann::json& v);
};
template <>
struct JsonRead<StreamView> {
  static base::Result<StreamView> read(const nlohmann::json& v);
};
template <>
struct JsonRead<FileEntry> {
  static base::Result<FileEntry> read(const nlohmann::json& v);
};

}  // namespace quillet::proto
