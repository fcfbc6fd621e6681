/*
 * Translates key names such as `KeyA` into scan codes or, for `Pause`, a virtual key. The table is
 * sorted at compile time, by length and then by text, and is constant from then on, so lookups on
 * several threads share nothing that changes. A lookup turns away lengths the table doesn't have
 * at either end, finds the run of names of the right length by binary search and compares names
 * only within that run. The whole table can also be read as a span, in sorted order and not in the
 * order written here.
 */
#include "quillet/app/host/input/key_table.hpp"

#include <algorithm>
#include <array>

namespace quillet::input {
namespace {

// A key without the extended flag. Its number alone doesn't identify it: 0x1C is `Enter` here and
// `NumpadEnter` when extended.
constexpr KeyCode scan(std::uint16_t code) { return KeyCode{KeyCode::Kind::scan, code, false}; }
// The same number range with the extended flag set, which keeps, for example, `ArrowUp` (0x48)
// apart from `Numpad8` (0x48).
constexpr KeyCode extended(std::uint16_t code) { return KeyCode{KeyCode::Kind::scan, code, true}; }

// Sorted by length once, at compile time, so that a lookup narrows to the
// names of its length and compares only those.
constexpr auto kKeys = [] {
  // The size has to follow the number of rows. A row too many doesn't compile. A row too few
  // leaves an entry with an empty name, which sorts to the front and fails the assertion on the
  // shortest length below. Two names may share a code, as `MetaLeft` and `OSLeft` do, but a
  // repeated name would leave one of its entries unreachable.
  std::array<KeyName, 149> keys{{
    {"Escape", scan(0x01)},
    {"Digit1", scan(0x02)},
    {"Digit2", scan(0x03)},
    {"Digit3", scan(0x04)},
    {"Digit4", scan(0x05)},
    {"Digit5", scan(0x06)},
    {"Digit6", scan(0x07)},
    {"Digit7", scan(0x08)},
    {"Digit8", scan(0x09)},
    {"Digit9", scan(0x0A)},
    {"Digit0", scan(0x0B)},
    {"Minus", scan(0x0C)},
    {"Equal", scan(0x0D)},
    {"Backspace", scan(0x0E)},
    {"Tab", scan(0x0F)},
    {"KeyQ", scan(0x10)},
    {"KeyW", scan(0x11)},
    {"KeyE", scan(0x12)},
    {"KeyR", scan(0x13)},
    {"KeyT", scan(0x14)},
    {"KeyY", scan(0x15)},
    {"KeyU", scan(0x16)},
    {"KeyI", scan(0x17)},
    {"KeyO", scan(0x18)},
    {"KeyP", scan(0x19)},
    {"BracketLeft", scan(0x1A)},
    {"BracketRight", scan(0x1B)},
    {"Enter", scan(0x1C)},
    {"ControlLeft", scan(0x1D)},
    {"KeyA", scan(0x1E)},
    {"KeyS", scan(0x1F)},
    {"KeyD", scan(0x20)},
    {"KeyF", scan(0x21)},
    {"KeyG", scan(0x22)},
    {"KeyH", scan(0x23)},
    {"KeyJ", scan(0x24)},
    {"KeyK", scan(0x25)},
    {"KeyL", scan(0x26)},
    {"Semicolon", scan(0x27)},
    {"Quote", scan(0x28)},
    {"Backquote", scan(0x29)},
    {"ShiftLeft", scan(0x2A)},
    {"Backslash", scan(0x2B)},
    {"KeyZ", scan(0x2C)},
    {"KeyX", scan(0x2D)},
    {"KeyC", scan(0x2E)},
    {"KeyV", scan(0x2F)},
    {"KeyB", scan(0x30)},
    {"KeyN", scan(0x31)},
    {"KeyM", scan(0x32)},
    {"Comma", scan(0x33)},
    {"Period", scan(0x34)},
    {"Slash", scan(0x35)},
    {"ShiftRight", scan(0x36)},
    {"NumpadMultiply", scan(0x37)},
    {"AltLeft", scan(0x38)},
    {"Space", scan(0x39)},
    {"CapsLock", scan(0x3A)},
    {"F1", scan(0x3B)},
    {"F2", scan(0x3C)},
    {"F3", scan(0x3D)},
    {"F4", scan(0x3E)},
    {"F5", scan(0x3F)},
    {"F6", scan(0x40)},
    {"F7", scan(0x41)},
    {"F8", scan(0x42)},
    {"F9", scan(0x43)},
    {"F10", scan(0x44)},
    {"ScrollLock", scan(0x46)},
    {"Numpad7", scan(0x47)},
    {"Numpad8", scan(0x48)},
    {"Numpad9", scan(0x49)},
    {"NumpadSubtract", scan(0x4A)},
    {"Numpad4", scan(0x4B)},
    {"Numpad5", scan(0x4C)},
    {"Numpad6", scan(0x4D)},
    {"NumpadAdd", scan(0x4E)},
    {"Numpad1", scan(0x4F)},
    {"Numpad2", scan(0x50)},
    {"Numpad3", scan(0x51)},
    {"Numpad0", scan(0x52)},
    {"NumpadDecimal", scan(0x53)},
    {"IntlBackslash", scan(0x56)},
    {"F11", scan(0x57)},
    {"F12", scan(0x58)},
    {"NumpadEqual", scan(0x59)},
    {"F13", scan(0x64)},
    {"F14", scan(0x65)},
    {"F15", scan(0x66)},
    {"F16", scan(0x67)},
    {"F17", scan(0x68)},
    {"F18", scan(0x69)},
    {"F19", scan(0x6A)},
    {"F20", scan(0x6B)},
    {"F21", scan(0x6C)},
    {"F22", scan(0x6D)},
    {"F23", scan(0x6E)},
    {"KanaMode", scan(0x70)},
    {"IntlRo", scan(0x73)},
    {"F24", scan(0x76)},
    {"Convert", scan(0x79)},
    {"NonConvert", scan(0x7B)},
    {"IntlYen", scan(0x7D)},
    {"NumpadComma", scan(0x7E)},
    {"Lang2", scan(0xF1)},
    {"Lang1", scan(0xF2)},
    {"MediaTrackPrevious", extended(0x10)},
    {"MediaTrackNext", extended(0x19)},
    {"NumpadEnter", extended(0x1C)},
    {"ControlRight", extended(0x1D)},
    {"AudioVolumeMute", extended(0x20)},
    {"LaunchApp2", extended(0x21)},
    {"MediaPlayPause", extended(0x22)},
    {"MediaStop", extended(0x24)},
    {"AudioVolumeDown", extended(0x2E)},
    {"AudioVolumeUp", extended(0x30)},
    {"BrowserHome", extended(0x32)},
    {"NumpadDivide", extended(0x35)},
    {"PrintScreen", extended(0x37)},
    {"AltRight", extended(0x38)},
    {"NumLock", extended(0x45)},
    {"Home", extended(0x47)},
    {"ArrowUp", extended(0x48)},
    {"PageUp", extended(0x49)},
    {"ArrowLeft", extended(0x4B)},
    {"ArrowRight", extended(0x4D)},
    {"End", extended(0x4F)},
    {"ArrowDown", extended(0x50)},
    {"PageDown", extended(0x51)},
    {"Insert", extended(0x52)},
    {"Delete", extended(0x53)},
    {"MetaLeft", extended(0x5B)},
    {"OSLeft", extended(0x5B)},
    {"MetaRight", extended(0x5C)},
    {"OSRight", extended(0x5C)},
    {"ContextMenu", extended(0x5D)},
    {"Power", extended(0x5E)},
    {"Sleep", extended(0x5F)},
    {"WakeUp", extended(0x63)},
    {"BrowserSearch", extended(0x65)},
    {"BrowserFavorites", extended(0x66)},
    {"BrowserRefresh", extended(0x67)},
    {"BrowserStop", extended(0x68)},
    {"BrowserForward", extended(0x69)},
    {"BrowserBack", extended(0x6A)},
    {"LaunchApp1", extended(0x6B)},
    {"LaunchMail", extended(0x6C)},
    {"MediaSelect", extended(0x6D)},
    {"Pause", KeyCode{KeyCode::Kind::virtual_key, kVkPause, false}},
  }};
  // Length has to come first because the lookup searches by length: in plain alphabetical order
  // `End` would stand between longer names and the binary search would miss entries. So `F1` comes
  // before `F2`, and both before `End`. The order by text within a length only makes the result
  // definite; the lookup doesn't rely on it.
  std::ranges::sort(keys, [](const KeyName& a, const KeyName& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return keys;
}();

// The length of `F1`; the longest, 18, is that of `MediaTrackPrevious`.
constexpr std::size_t kShortest = 2;
constexpr std::size_t kLongest = 18;
// After the sort the first and last entries have the shortest and longest names, so checking those
// two covers the whole table. Adding a shorter or longer name stops the build until the constants
// match; otherwise `lookup_key` would turn that name away unseen.
static_assert(kKeys.front().name.size() == kShortest && kKeys.back().name.size() == kLongest);

}  // namespace

// The span points into a constant with static lifetime, so it stays valid for as long as the
// program runs.
std::span<const KeyName> key_table() { return kKeys; }

// The match is exact and depends on case: `KeyA` is found, `keya` is not. An unknown name gives an
// empty result, not an error.
std::optional<KeyCode> lookup_key(std::string_view name) {
  // Ends early for names that can't match, the empty one included, however long the text that came
  // in.
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  // The projection makes the search compare lengths, not names. For `Fn` it yields the nine names
  // `F1` to `F9`, none of which matches, so the result is empty. A length that no name has yields
  // an empty run, and the loop is skipped.
  auto same_length = std::ranges::equal_range(kKeys, name.size(), {}, [](const KeyName& k) { return k.name.size(); });
  for (const KeyName& k : same_length) {
    if (k.name == name) return k.key;
  }
  return std::nullopt;
}

}  // namespace quillet::input
