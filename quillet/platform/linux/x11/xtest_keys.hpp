// What the XTest injector makes of the records, without an X server: keys
// as evdev codes (X keycode = evdev + 8, as on Xorg with evdev or libinput,
// Xwayland and Xvfb), buttons and wheel clicks as X buttons, absolute
// positions as pixels of the root window, and text as the keysyms to type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quillet/app/host/input/input_records.hpp"

namespace quillet::platform::x11 {

// The evdev code of a scan-code or virtual-key record; none for a key this
// host doesn't know.
[[nodiscard]] std::optional<unsigned> evdev_code(const input::KeyboardRecord& record);
// The keysym that types `c`; none for a control character with no key.
[[nodiscard]] std::optional<unsigned long> keysym_for(char32_t c);

struct XMotion {
  int x;
  int y;
  friend bool operator==(const XMotion&, const XMotion&) = default;
};
struct XRelativeMotion {
  int dx;
  int dy;
  friend bool operator==(const XRelativeMotion&, const XRelativeMotion&) = default;
};
struct XButton {
  unsigned button;
  bool down;
  friend bool operator==(const XButton&, const XButton&) = default;
};
struct XKey {
  unsigned keycode;
  bool down;
  friend bool operator==(const XKey&, const XKey&) = default;
};
// One character, pressed and released on a key bound to its keysym.
struct XType {
  unsigned long keysym;
  friend bool operator==(const XType&, const XType&) = default;
};
using XAction = std::variant<XMotion, XRelativeMotion, XButton, XKey, XType>;

// What a session of lists carries from one to the next: the wheel's
// remainders below one click, per axis.
struct WheelRest {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
};

// The actions of one list on a root window at `root`.
[[nodiscard]] std::vector<XAction> translate_records(std::span<const input::InputRecord> records,
                                                     const input::ScreenRect& root, WheelRest& wheel);

}  // namespace quillet::platform::x11
