/*
 * Turns input records into X actions as a pure translation, with no connection to a server.
 * translate_records walks a list in order and sends mouse records to add_mouse, key records
 * through the scan-code tables, and UTF-16 units through surrogate joining to keysym_for. A record
 * without an X counterpart yields no action and no error. Two pieces of state exist: the wheel
 * remainders, which the caller keeps between lists, and a waiting high surrogate, which is
 * forgotten at the end of a list.
 */
#include "quillet/platform/linux/x11/xtest_keys.hpp"

#include <linux/input-event-codes.h>

#include <cmath>
#include <cstdlib>

namespace quillet::platform::x11 {
namespace {

using input::KeyboardRecord;
using input::MouseRecord;
namespace key_flags = input::key_flags;
namespace mouse_flags = input::mouse_flags;

// One wheel notch in the units of a record; finer wheels send smaller deltas that add up to it.
constexpr std::int32_t kWheelClick = 120;

// For scan codes without the extended flag. Codes in the shared run pass through, so 0x1E is 30,
// KEY_A; 0x54 lies just past it and gives none.
std::optional<unsigned> plain_scan(std::uint16_t scan) {
  // Up to the keypad's full stop, evdev numbers the keys as set 1 does.
  if (scan >= 0x01 && scan <= 0x53) return scan;
  switch (scan) {
    case 0x56: return KEY_102ND;
    case 0x57: return KEY_F11;
    case 0x58: return KEY_F12;
    case 0x59: return KEY_KPEQUAL;
    case 0x70: return KEY_KATAKANAHIRAGANA;
    case 0x73: return KEY_RO;
    case 0x76: return KEY_F24;
    case 0x79: return KEY_HENKAN;
    case 0x7B: return KEY_MUHENKAN;
    case 0x7D: return KEY_YEN;
    case 0x7E: return KEY_KPJPCOMMA;
    case 0xF1: return KEY_HANJA;
    case 0xF2: return KEY_HANGEUL;
    default: break;
  }
  // F13 to F23 are consecutive in both numberings, so an offset is enough: 0x6E - 0x64 = 10 gives
  // F23. F24 stands apart at 0x76 and has its own case above.
  if (scan >= 0x64 && scan <= 0x6E) return KEY_F13 + (scan - 0x64);  // F13 to F23
  return std::nullopt;
}

// The extended flag changes which key a number means: 0x48 is the keypad's 8 without it and the up
// arrow with it. An unknown code therefore must not fall back to plain_scan.
std::optional<unsigned> extended_scan(std::uint16_t scan) {
  switch (scan) {
    case 0x10: return KEY_PREVIOUSSONG;
    case 0x19: return KEY_NEXTSONG;
    case 0x1C: return KEY_KPENTER;
    case 0x1D: return KEY_RIGHTCTRL;
    case 0x20: return KEY_MUTE;
    case 0x21: return KEY_CALC;
    case 0x22: return KEY_PLAYPAUSE;
    case 0x24: return KEY_STOPCD;
    case 0x2E: return KEY_VOLUMEDOWN;
    case 0x30: return KEY_VOLUMEUP;
    case 0x32: return KEY_HOMEPAGE;
    case 0x35: return KEY_KPSLASH;
    case 0x37: return KEY_SYSRQ;
    case 0x38: return KEY_RIGHTALT;
    case 0x45: return KEY_NUMLOCK;
    case 0x47: return KEY_HOME;
    case 0x48: return KEY_UP;
    case 0x49: return KEY_PAGEUP;
    case 0x4B: return KEY_LEFT;
    case 0x4D: return KEY_RIGHT;
    case 0x4F: return KEY_END;
    case 0x50: return KEY_DOWN;
    case 0x51: return KEY_PAGEDOWN;
    case 0x52: return KEY_INSERT;
    case 0x53: return KEY_DELETE;
    case 0x5B: return KEY_LEFTMETA;
    case 0x5C: return KEY_RIGHTMETA;
    case 0x5D: return KEY_COMPOSE;
    case 0x5E: return KEY_POWER;
    case 0x5F: return KEY_SLEEP;
    case 0x63: return KEY_WAKEUP;
    case 0x65: return KEY_SEARCH;
    case 0x66: return KEY_BOOKMARKS;
    case 0x67: return KEY_REFRESH;
    case 0x68: return KEY_STOP;
    case 0x69: return KEY_FORWARD;
    case 0x6A: return KEY_BACK;
    case 0x6B: return KEY_COMPUTER;
    case 0x6C: return KEY_MAIL;
    case 0x6D: return KEY_MEDIA;
    default: return std::nullopt;
  }
}

// From 0..65535 to a pixel of a root `size` wide starting at `origin`.
int to_pixel(std::int32_t n, std::int32_t origin, std::int32_t size) {
  // The last pixel is size - 1, so 65535 lands on 3839 of a 3840 wide root, not one past it. An
  // empty root gives a span of 0 and so its origin.
  const double span = std::max(size - 1, 0);
  return static_cast<int>(std::lround(static_cast<double>(n) * span / 65535.0)) + origin;
}

// The flags are tested independently, so a record with several gives several actions. X numbers
// the middle button 2 and the right one 3; the side buttons are 8 and 9, as 4 to 7 are the wheel.
void add_button(const MouseRecord& r, std::vector<XAction>& out) {
  const auto x_button = [&] { return r.mouse_data == input::kXButton2 ? 9U : 8U; };
  if ((r.flags & mouse_flags::kLeftDown) != 0) out.push_back(XButton{1, true});
  if ((r.flags & mouse_flags::kLeftUp) != 0) out.push_back(XButton{1, false});
  if ((r.flags & mouse_flags::kRightDown) != 0) out.push_back(XButton{3, true});
  if ((r.flags & mouse_flags::kRightUp) != 0) out.push_back(XButton{3, false});
  if ((r.flags & mouse_flags::kMiddleDown) != 0) out.push_back(XButton{2, true});
  if ((r.flags & mouse_flags::kMiddleUp) != 0) out.push_back(XButton{2, false});
  if ((r.flags & mouse_flags::kXDown) != 0) out.push_back(XButton{x_button(), true});
  if ((r.flags & mouse_flags::kXUp) != 0) out.push_back(XButton{x_button(), false});
}

// One click per whole 120 of the axis, the rest kept for the next turn.
void add_wheel(std::int32_t delta, std::int32_t& rest, unsigned positive, unsigned negative,
               std::vector<XAction>& out) {
  // A wheel record's delta is at most 16 bits: the sum can't overflow.
  rest += delta;
  // Division truncates toward zero, so the remainder keeps its sign and stays within -119 to 119.
  // A sum of 150 is one click with 30 left; -20 is no click with -20 left.
  const std::int32_t clicks = rest / kWheelClick;
  rest -= clicks * kWheelClick;
  const unsigned button = clicks > 0 ? positive : negative;
  // X has no wheel in its core events: a click is a button pressed and released at once. With no
  // whole click the loop doesn't run and the button chosen above is unused.
  for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
    out.push_back(XButton{button, true});
    out.push_back(XButton{button, false});
  }
}

// Motion comes before buttons and wheel, so a record that both moves and clicks does so at the new
// position. Absolute positions span the whole root, with or without the virtual-desk flag.
void add_mouse(const MouseRecord& r, const input::ScreenRect& root, WheelRest& wheel, std::vector<XAction>& out) {
  if ((r.flags & mouse_flags::kMove) != 0) {
    if ((r.flags & mouse_flags::kAbsolute) != 0) {
      out.push_back(XMotion{to_pixel(r.dx, root.x, root.width), to_pixel(r.dy, root.y, root.height)});
    } else {
      out.push_back(XRelativeMotion{r.dx, r.dy});
    }
  }
  add_button(r, out);
  // The wheel's delta is a signed 16-bit number in the record's 32 bits.
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(r.mouse_data));
  // The two axes are passed their positive button first: up is 4 and down 5, right is 7 and left
  // 6.
  if ((r.flags & mouse_flags::kWheel) != 0) add_wheel(delta, wheel.vertical, 4, 5, out);
  if ((r.flags & mouse_flags::kHWheel) != 0) add_wheel(delta, wheel.horizontal, 7, 6, out);
}

}  // namespace

std::optional<unsigned> evdev_code(const KeyboardRecord& r) {
  // Checked first because the scan field of a Unicode record holds a UTF-16 unit, which the tables
  // would take for a key.
  if ((r.flags & key_flags::kUnicode) != 0) return std::nullopt;
  if ((r.flags & key_flags::kScanCode) != 0) {
    return (r.flags & key_flags::kExtended) != 0 ? extended_scan(r.scan) : plain_scan(r.scan);
  }
  if (r.vk == input::kVkPause) return KEY_PAUSE;
  return std::nullopt;
}

std::optional<unsigned long> keysym_for(char32_t c) {
  switch (c) {
    case U'\r': return 0xFF0D;  // Return
    case U'\t': return 0xFF09;  // Tab
    case U'\b': return 0xFF08;  // BackSpace
    default: break;
  }
  // Control characters other than the three above have no key here, line feed among them.
  // Surrogate halves aren't characters, and nothing lies beyond U+10FFFF.
  if (c < 0x20 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  if (c < 0x100) return c;  // Latin-1 keysyms are their code points
  // X's rule for the remaining Unicode characters: U+4E2D becomes 0x01004E2D.
  return 0x01000000UL + c;
}

std::vector<XAction> translate_records(std::span<const input::InputRecord> records, const input::ScreenRect& root,
                                       WheelRest& wheel) {
  std::vector<XAction> out;
  std::uint16_t high = 0;  // a high surrogate waiting for its low half; 0: none
  for (const auto& record : records) {
    if (const auto* m = std::get_if<MouseRecord>(&record.value)) {
      add_mouse(*m, root, wheel, out);
      continue;
    }
    const auto& k = std::get<KeyboardRecord>(record.value);
    const bool up = (k.flags & key_flags::kKeyUp) != 0;
    if ((k.flags & key_flags::kUnicode) == 0) {
      // evdev_code ignores the key-up flag, so an unknown key is dropped on both its press and its
      // release and can't be left held.
      if (const auto code = evdev_code(k)) out.push_back(XKey{*code + 8, !up});
      continue;
    }
    // A character is typed whole on its unit's key-down; a surrogate pair
    // in one list is one character, a lone half is dropped.
    if (up) continue;
    const std::uint16_t unit = k.scan;
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A second high half replaces the first, which is thereby dropped.
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high == 0) continue;
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((char32_t{high} - 0xD800) << 10) + (unit - 0xDC00);
    }
    // Reached by a whole character too, so that a high half before it can't pair with a low half
    // that comes later.
    high = 0;
    if (const auto keysym = keysym_for(c)) out.push_back(XType{*keysym});
  }
  return out;
}

}  // namespace quillet::platform::x11
