// What the controller's input events become on the host: records shaped like
// the operating system's injected-input records (a relative or absolute
// mouse record, a key by scan code, virtual key or Unicode unit), each
// carrying the injected-input marker. Only the injection backend knows how a
// record reaches the display server; these stay the same everywhere.
#pragma once

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "quillet/app/host/input/injected_marker.hpp"
#include "quillet/app/host/input/key_table.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/input_event.hpp"

namespace quillet::input {

// Mouse record flags.
namespace mouse_flags {
inline constexpr std::uint32_t kMove = 0x1;
inline constexpr std::uint32_t kLeftDown = 0x2;
inline constexpr std::uint32_t kLeftUp = 0x4;
inline constexpr std::uint32_t kRightDown = 0x8;
inline constexpr std::uint32_t kRightUp = 0x10;
inline constexpr std::uint32_t kMiddleDown = 0x20;
inline constexpr std::uint32_t kMiddleUp = 0x40;
inline constexpr std::uint32_t kXDown = 0x80;
inline constexpr std::uint32_t kXUp = 0x100;
inline constexpr std::uint32_t kWheel = 0x800;
inline constexpr std::uint32_t kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000;
inline constexpr std::uint32_t kAbsolute = 0x8000;
}  // namespace mouse_flags
// mouse_data of the X buttons.
inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;

// Keyboard record flags.
namespace key_flags {
inline constexpr std::uint32_t kExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kUnicode = 0x4;
inline constexpr std::uint32_t kScanCode = 0x8;
}  // namespace key_flags

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // wheel delta (signed, as two's complement) or X button
  std::uint32_t flags = 0;
  friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};
struct KeyboardRecord {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // a scan code, or a UTF-16 unit with kUnicode
  std::uint32_t flags = 0;
  friend bool operator==(const KeyboardRecord&, const KeyboardRecord&) = default;
};
struct InputRecord {
  std::variant<MouseRecord, KeyboardRecord> value;
  std::uint32_t extra_info = kInjectedMarker;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The bounds of the whole desktop, every monitor included: read at every
// absolute move, so that a display change counts from the next one.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
};
class VirtualScreen {
 public:
  virtual ~VirtualScreen() = default;
  [[nodiscard]] virtual ScreenRect read() = 0;
};

// One input thread's view of the controller's keyboard and mouse.
struct InputState {
  std::vector<InputRecord> records;  // the current event's, handed over at its end
  std::set<KeyCode> held_keys;
  std::set<proto::MouseButton> held_buttons;
};

// Adds the records of one event to `state.records`, which the caller
// submits. `display` is where a MouseMove's fractions lie.
void build_input_records(InputState& state, const proto::InputEvent& event, const proto::DisplayInfo& display,
                         VirtualScreen& screen);
// Adds a key-up for every held key and a button-up for every held button,
// and forgets them.
void release_held_keys(InputState& state);

// The absolute position of a move in 0..65535 of the virtual screen.
struct Normalised {
  std::int32_t x;
  std::int32_t y;
};
[[nodiscard]] Normalised normalise_position(float x, float y, const proto::DisplayInfo& display,
                                            const ScreenRect& screen);

}  // namespace quillet::input
