// One input event of the controller, and the list an Input message carries.
// A skippable enum: a host leaves out events of kinds it does not know.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "quillet/proto/codes.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// u32 on the wire; other numbers are kept.
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };
// Unlisted numbers survive decoding, so code that switches over the phase needs a default branch.
enum class TouchPhase : std::uint32_t { Down = 0, Move = 1, Up = 2, Cancel = 3 };

// Holds one event as a variant; the descriptions below give the alternatives their field names and
// wire numbers.
struct InputEvent {
  // Fractions of the width and height of the display on video stream `stream`.
  struct MouseMove {
    // On a display 1920 pixels wide, 0.25 lies 480 pixels from the left edge.
    float x;
    float y;
    // Has no default initializer, but MouseMove{x, y} sets it to 0, the first stream.
    std::uint8_t stream;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  // Relative movement, so it is signed and names no stream, unlike MouseMove.
  struct MouseDelta {
    std::int32_t dx;
    std::int32_t dy;
    friend bool operator==(const MouseDelta&, const MouseDelta&) = default;
  };
  struct MouseButton {
    // The qualifier is needed because the struct's own name hides the enum inside InputEvent.
    proto::MouseButton button;
    bool down;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  // In wheel units, 120 per notch.
  struct Wheel {
    // The 16-bit range holds up to 273 whole notches in one event: 273 * 120 = 32760.
    std::int16_t dx;
    std::int16_t dy;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  // A physical key by its web KeyboardEvent code ("KeyA").
  struct Key {
    std::string code;
    bool down;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Carries characters rather than a key, so it has no down flag.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };
  // Carries no stream number, unlike MouseMove. The id ties together the Down, Move and Up events
  // of one contact.
  struct Touch {
    std::uint8_t id;
    TouchPhase phase;
    float x;
    float y;
    friend bool operator==(const Touch&, const Touch&) = default;
  };
  struct System {
    SystemAction action;
    friend bool operator==(const System&, const System&) = default;
  };
  // An alternative's position picks its wire number in Enum<InputEvent>, so new kinds belong at
  // the end.
  std::variant<MouseMove, MouseDelta, MouseButton, Wheel, Key, Text, ReleaseAll, Touch, System>
      value;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

template <>
struct OpenEnum<MouseButton> {
  // At namespace scope MouseButton means the enum; the event struct has to be written
  // InputEvent::MouseButton.
  static constexpr std::array<std::pair<MouseButton, std::string_view>, 5> names{
      {{MouseButton::Left, "Left"},
       {MouseButton::Right, "Right"},
       {MouseButton::Middle, "Middle"},
       {MouseButton::Back, "Back"},
       {MouseButton::Forward, "Forward"}}};
};
template <>
struct OpenEnum<TouchPhase> {
  static constexpr std::array<std::pair<TouchPhase, std::string_view>, 4> names{
      {{TouchPhase::Down, "Down"},
       {TouchPhase::Move, "Move"},
       {TouchPhase::Up, "Up"},
       {TouchPhase::Cancel, "Cancel"}}};
};

template <>
struct Record<InputEvent::MouseMove> {
  using T = InputEvent::MouseMove;
  static constexpr std::string_view name = "InputEvent::MouseMove";
  // The stream may be left out when it is 0, so a move without one refers to stream 0.
  static constexpr auto fields =
      std::tuple{req("x", &T::x), req("y", &T::y), omit_default("stream", &T::stream)};
};
template <>
struct Record<InputEvent::MouseDelta> {
  using T = InputEvent::MouseDelta;
  static constexpr std::string_view name = "InputEvent::MouseDelta";
  static constexpr auto fields = std::tuple{req("dx", &T::dx), req("dy", &T::dy)};
};
template <>
struct Record<InputEvent::MouseButton> {
  using T = InputEvent::MouseButton;
  static constexpr std::string_view name = "InputEvent::MouseButton";
  // The button is an open enum: a number outside the five names still decodes and must be handled
  // by the consumer.
  static constexpr auto fields = std::tuple{req("button", &T::button), req("down", &T::down)};
};
template <>
struct Record<InputEvent::Wheel> {
  using T = InputEvent::Wheel;
  static constexpr std::string_view name = "InputEvent::Wheel";
  static constexpr auto fields = std::tuple{req("dx", &T::dx), req("dy", &T::dy)};
};
template <>
struct Record<InputEvent::Key> {
  using T = InputEvent::Key;
  static constexpr std::string_view name = "InputEvent::Key";
  static constexpr auto fields = std::tuple{req("code", &T::code), req("down", &T::down)};
};
template <>
struct Record<InputEvent::Text> {
  using T = InputEvent::Text;
  static constexpr std::string_view name = "InputEvent::Text";
  static constexpr auto fields = std::tuple{req("text", &T::text)};
};
template <>
struct Record<InputEvent::ReleaseAll> {
  static constexpr std::string_view name = "InputEvent::ReleaseAll";
  // No fields, yet the description is still present, as for the other alternatives.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<InputEvent::Touch> {
  using T = InputEvent::Touch;
  static constexpr std::string_view name = "InputEvent::Touch";
  static constexpr auto fields =
      std::tuple{req("id", &T::id), req("phase", &T::phase), req("x", &T::x), req("y", &T::y)};
};
template <>
struct Record<InputEvent::System> {
  using T = InputEvent::System;
  static constexpr std::string_view name = "InputEvent::System";
  static constexpr auto fields = std::tuple{req("action", &T::action)};
};
template <>
struct Enum<InputEvent> {
  static constexpr std::string_view name = "InputEvent";
  // Matched by position with InputEvent::value: Key is the fifth alternative, index 4, and so has
  // number 4. Extend the list and its bound together with the variant.
  static constexpr std::array<std::uint32_t, 9> numbers{0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Without this, one event of a newer kind couldn't be left out of a list while the rest is kept.
  static constexpr bool skippable = true;
};

// Generated once, in input_event.cpp.
QUILLET_PROTO_EXTERN_CODEC(InputEvent)

}  // namespace quillet::proto
