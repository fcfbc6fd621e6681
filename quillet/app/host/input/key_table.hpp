// The keys a controller names by their web KeyboardEvent code ("KeyA",
// "ArrowUp"): each a set-1 scan code (some extended), or Pause's virtual key.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillet::input {

struct KeyCode {
  enum class Kind : std::uint8_t { scan, virtual_key };
  Kind kind = Kind::scan;
  std::uint16_t code = 0;
  bool extended = false;  // scan codes only
  friend auto operator<=>(const KeyCode&, const KeyCode&) = default;
};

struct KeyName {
  std::string_view name;
  KeyCode key;
};

// The table, grouped by the length of the names.
[[nodiscard]] std::span<const KeyName> key_table();
// Matched exactly; none for a name not in the table. Allocates nothing.
[[nodiscard]] std::optional<KeyCode> lookup_key(std::string_view name);

// Pause, the one key that travels as a virtual key.
inline constexpr std::uint16_t kVkPause = 0x13;

}  // namespace quillet::input
