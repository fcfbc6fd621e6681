/*
 * Turns one controller event into mouse and keyboard records appended to the InputState.
 * build_input_records chooses by the event's type; key and button events also update the held
 * sets, from which release_held_keys later makes the up records. Nothing here empties the record
 * list, so the caller takes it out between events. Keys and buttons that can't be mapped add
 * nothing.
 */
#include "quillet/app/host/input/input_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillet::input {
namespace {

using proto::InputEvent;

void add_mouse(InputState& s, std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  s.records.push_back(InputRecord{MouseRecord{dx, dy, data, flags}});
}

// A virtual key fills vk and leaves scan 0; a scan code does the reverse and adds the extended
// flag where the key has it.
void add_key(InputState& s, KeyCode key, bool down) {
  const std::uint32_t up = down ? 0 : key_flags::kKeyUp;
  if (key.kind == KeyCode::Kind::virtual_key) {
    s.records.push_back(InputRecord{KeyboardRecord{key.code, 0, up}});
    return;
  }
  const std::uint32_t ext = key.extended ? key_flags::kExtended : 0;
  s.records.push_back(InputRecord{KeyboardRecord{0, key.code, key_flags::kScanCode | ext | up}});
}

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
  std::uint32_t data;
};
// None for a button number from a newer controller.
std::optional<ButtonFlags> button_flags(proto::MouseButton b) {
  using enum proto::MouseButton;
  switch (b) {
    case Left: return ButtonFlags{mouse_flags::kLeftDown, mouse_flags::kLeftUp, 0};
    case Right: return ButtonFlags{mouse_flags::kRightDown, mouse_flags::kRightUp, 0};
    case Middle: return ButtonFlags{mouse_flags::kMiddleDown, mouse_flags::kMiddleUp, 0};
    case Back: return ButtonFlags{mouse_flags::kXDown, mouse_flags::kXUp, kXButton1};
    case Forward: return ButtonFlags{mouse_flags::kXDown, mouse_flags::kXUp, kXButton2};
  }
  return std::nullopt;
}

// Rounded half away from zero; not-a-number is 0, the rest saturates, then
// kept to 0..65535.
std::int32_t to_unit_range(double v) {
  // Must come first: comparisons with not-a-number are false, so it would pass both limits and
  // reach a cast that is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  if (r >= 65535) return 65535;
  return static_cast<std::int32_t>(r);
}

// UTF-8 to UTF-16 units; a byte that starts no valid sequence is skipped.
void append_utf16(std::string_view text, std::vector<std::uint16_t>& units) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  while (i < text.size()) {
    const std::uint8_t b = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length check comes before the loop so that no continuation byte is read past the end of
    // the text.
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms, values past the last code point and lone surrogates. C0 80 decodes
    // to 0, below the two-byte minimum of 0x80, so it is refused.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      // Steps over one byte, not the claimed length, so that valid text after a broken start
      // survives: in E2 41 only E2 is lost and 41 still gives "A".
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x10000) {
      units.push_back(static_cast<std::uint16_t>(cp));
    } else {
      // U+1F600 becomes 0xF600 here; its upper bits, 0x3D, give D83D and its lower ten, 0x200,
      // give DE00.
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
}

void build_mouse_button(InputState& s, const InputEvent::MouseButton& e) {
  const auto flags = button_flags(e.button);
  if (!flags) return;
  if (e.down) {
    s.held_buttons.insert(e.button);
  } else {
    s.held_buttons.erase(e.button);
  }
  // A button-up goes out even when it wasn't held: the host may think it is.
  add_mouse(s, 0, 0, flags->data, e.down ? flags->down : flags->up);
}

void build_key(InputState& s, const InputEvent::Key& e) {
  const auto key = lookup_key(e.code);
  if (!key) return;
  if (e.down) {
    // A repeated down leaves one entry in the set but still adds a record, so key repeat goes
    // through and a single up ends it.
    s.held_keys.insert(*key);
    add_key(s, *key, true);
  } else if (s.held_keys.erase(*key) != 0) {
    // Unlike a button, a key that isn't held gets no up record.
    add_key(s, *key, false);
  }
}

void build_text(InputState& s, const InputEvent::Text& e) {
  std::vector<std::uint16_t> units;
  append_utf16(e.text, units);
  // Each UTF-16 unit takes two records, a down and an up; a character outside the basic plane
  // therefore takes four.
  s.records.reserve(s.records.size() + units.size() * 2);
  for (std::uint16_t u : units) {
    s.records.push_back(InputRecord{KeyboardRecord{0, u, key_flags::kUnicode}});
    s.records.push_back(InputRecord{KeyboardRecord{0, u, key_flags::kUnicode | key_flags::kKeyUp}});
  }
}

}  // namespace

Normalised normalise_position(float x, float y, const proto::DisplayInfo& display, const ScreenRect& screen) {
  const auto clamp01 = [](float v) { return std::isnan(v) ? v : std::clamp(v, 0.0F, 1.0F); };
  // The fraction spans the first to the last pixel. On a display at x 1920, 1920 wide, in a
  // desktop at 0, 3840 wide, x = 1 gives pixel 3839 and so 65535, while x = 0 gives pixel 1920 and
  // so 32776.
  const double px = static_cast<double>(clamp01(x)) * std::max<std::int64_t>(std::int64_t{display.width} - 1, 0) + display.x;
  const double py = static_cast<double>(clamp01(y)) * std::max<std::int64_t>(std::int64_t{display.height} - 1, 0) + display.y;
  // The divisor is at least 1, so a desktop one pixel wide doesn't divide by zero.
  const double nx = (px - screen.x) * 65535.0 / std::max<std::int64_t>(std::int64_t{screen.width} - 1, 1);
  const double ny = (py - screen.y) * 65535.0 / std::max<std::int64_t>(std::int64_t{screen.height} - 1, 1);
  return {to_unit_range(nx), to_unit_range(ny)};
}

void build_input_records(InputState& s, const InputEvent& event, const proto::DisplayInfo& display,
                         VirtualScreen& screen) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::MouseMove>) {
          const auto n = normalise_position(e.x, e.y, display, screen.read());
          add_mouse(s, n.x, n.y, 0, mouse_flags::kMove | mouse_flags::kVirtualDesk | mouse_flags::kAbsolute);
        } else if constexpr (std::is_same_v<E, InputEvent::MouseDelta>) {
          add_mouse(s, e.dx, e.dy, 0, mouse_flags::kMove);
        } else if constexpr (std::is_same_v<E, InputEvent::MouseButton>) {
          build_mouse_button(s, e);
        } else if constexpr (std::is_same_v<E, InputEvent::Wheel>) {
          // Widens with the sign before going unsigned: -120 becomes 0xFFFFFF88.
          const auto data = [](std::int16_t v) { return static_cast<std::uint32_t>(std::int32_t{v}); };
          if (e.dy != 0) add_mouse(s, 0, 0, data(e.dy), mouse_flags::kWheel);
          if (e.dx != 0) add_mouse(s, 0, 0, data(e.dx), mouse_flags::kHWheel);
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          build_key(s, e);
        } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
          build_text(s, e);
        } else if constexpr (std::is_same_v<E, InputEvent::ReleaseAll>) {
          release_held_keys(s);
        }
        // Touch and system actions: this host injects neither.
      },
      event.value);
}

void release_held_keys(InputState& s) {
  // The set is emptied as it is taken, so a second call adds nothing. Ups follow the set's order,
  // not the order of pressing.
  for (const KeyCode& key : std::exchange(s.held_keys, {})) add_key(s, key, false);
  for (proto::MouseButton b : std::exchange(s.held_buttons, {})) {
    if (const auto flags = button_flags(b)) add_mouse(s, 0, 0, flags->data, flags->up);
  }
}

}  // namespace quillet::input
