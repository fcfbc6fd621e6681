// Small shared operations of the protocol: six-digit codes, key texts, the
// file-name rule, the names of two number-coded enums, lane codes and the
// hand-over of an accepted lane to its session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// ---- codes ----

// A new pairing code: uniform over 000000 to 999999, from a secure source.
[[nodiscard]] std::string random_code();
// 12345 shows as "012 345"; codes of seven or more digits keep them all.
[[nodiscard]] std::string format_code(std::uint32_t code);
// The digits of a typed code with white space and "-" removed, or none when
// anything else remains. Checks no length.
[[nodiscard]] std::optional<std::string> strip_code_separators(std::string_view typed);

// ---- keys and names ----

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string key_to_hex(std::span<const std::uint8_t, 32> key);
// A stored key text as key_to_hex writes it: trimmed of white space and in
// lower case; nothing unless that leaves 64 hexadecimal digits.
[[nodiscard]] std::optional<std::string> normalise_hex_key(std::string_view text);
// One path component received from the peer: 1 to 1024 bytes, not "." or
// "..", without NUL, "/" or "\".
[[nodiscard]] bool is_valid_file_name(std::string_view name);

// File-transfer error codes (u32 on the wire; other numbers are kept).
enum class FileError : std::uint32_t {
  NotFound = 0,
  Denied = 1,
  Changed = 2,
  Io = 3,
  TooLarge = 4,
  Expired = 5,
  Invalid = 6,
  Busy = 7,
  TooMany = 8,
  Closed = 9,
};

// System actions of the host (u32 on the wire; other numbers are kept).
enum class SystemAction : std::uint32_t {
  Back = 0,
  Home = 1,
  Recents = 2,
  Notifications = 3,
  QuickSettings = 4,
  Screenshot = 5,
  LockScreen = 6,
  PowerMenu = 7,
  VolumeUp = 8,
  VolumeDown = 9,
};

template <>
struct OpenEnum<FileError> {
  static constexpr std::array<std::pair<FileError, std::string_view>, 10> names{{
      {FileError::NotFound, "NotFound"},
      {FileError::Denied, "Denied"},
      {FileError::Changed, "Changed"},
      {FileError::Io, "Io"},
      {FileError::TooLarge, "TooLarge"},
      {FileError::Expired, "Expired"},
      {FileError::Invalid, "Invalid"},
      {FileError::Busy, "Busy"},
      {FileError::TooMany, "TooMany"},
      {FileError::Closed, "Closed"},
  }};
};

template <>
struct OpenEnum<SystemAction> {
  static constexpr std::array<std::pair<SystemAction, std::string_view>, 10> names{{
      {SystemAction::Back, "Back"},
      {SystemAction::Home, "Home"},
      {SystemAction::Recents, "Recents"},
      {SystemAction::Notifications, "Notifications"},
      {SystemAction::QuickSettings, "QuickSettings"},
      {SystemAction::Screenshot, "Screenshot"},
      {SystemAction::LockScreen, "LockScreen"},
      {SystemAction::PowerMenu, "PowerMenu"},
      {SystemAction::VolumeUp, "VolumeUp"},
      {SystemAction::VolumeDown, "VolumeDown"},
  }};
};

// The text names of the console's JSON and the clipboard pipe ("notFound",
// "volumeDown" …); none for a number without a name.
[[nodiscard]] std::optional<std::string_view> file_error_name(FileError e);
[[nodiscard]] std::optional<std::string_view> system_action_name(SystemAction a);
// Exact, case-sensitive matches of those names.
[[nodiscard]] std::optional<FileError> file_error_from_name(std::string_view name);
[[nodiscard]] std::optional<SystemAction> system_action_from_name(std::string_view name);

// ---- lanes ----

// The lanes of a session.
struct LaneKind {
  enum class Type : std::uint8_t { Control, Bulk, Video, File };
  Type type = Type::Control;
  std::uint8_t stream = 0;  // Video only: 0 to 3

  [[nodiscard]] static constexpr LaneKind control() { return {Type::Control, 0}; }
  [[nodiscard]] static constexpr LaneKind bulk() { return {Type::Bulk, 0}; }
  [[nodiscard]] static constexpr LaneKind video(std::uint8_t stream) { return {Type::Video, stream}; }
  [[nodiscard]] static constexpr LaneKind file() { return {Type::File, 0}; }

  // The one-byte lane code, also the index of the session's lane channel.
  // A video stream above 3 is a programming error and stops the program.
  [[nodiscard]] std::uint8_t code() const;
  // "Control", "Bulk", "File", "Video(2)".
  [[nodiscard]] std::string debug_name() const;

  friend bool operator==(const LaneKind&, const LaneKind&) = default;
};

inline constexpr std::size_t kLaneCount = 7;

// The path an accepted lane came on, or something is sent on.
enum class LaneSource : std::uint8_t { Relay = 0, Direct = 1 };

// Hands an accepted lane to its session through the session's lane channels
// (indexed by lane code, unbounded, so the send never waits). When the
// session has gone, the stream is stopped with application error code 0 and
// dropped, without a log.
//
// `channels[code]` has `is_closed()` and `try_send(std::pair<Stream, LaneSource>)`
// (the base library's unbounded channel); `stop(stream, code)` stops a stream.
template <class Channels, class Stream, class Stop>
void deliver_lane(Channels& channels, LaneKind kind, Stream stream, LaneSource source,
                  Stop&& stop) {
  auto& channel = channels[kind.code()];
  if (channel.is_closed()) {
    stop(stream, std::uint64_t{0});
    return;
  }
  (void)channel.try_send(std::pair<Stream, LaneSource>(std::move(stream), source));
}

}  // namespace quillet::proto

template <>
struct fmt::formatter<quillet::proto::LaneKind> : fmt::formatter<std::string_view> {
  auto format(const quillet::proto::LaneKind& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.debug_name(), ctx);
  }
};
