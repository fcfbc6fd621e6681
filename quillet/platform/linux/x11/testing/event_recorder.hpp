// A test's X client that records input: a window over the whole screen with
// the focus, and each pointer and key event it gets, with whether the event
// came from the injector (the XTest device) or a local device.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"

namespace quillet::platform::x11::testing {

struct RecordedEvent {
  enum class Kind { motion, button, key };
  Kind kind = Kind::motion;
  int x = 0;  // the pointer, on the root window
  int y = 0;
  bool down = false;    // buttons and keys
  unsigned button = 0;  // buttons
  unsigned keycode = 0;  // keys
  std::string keysym;    // its name ("a", "Shift_L", "U4E2D")
  std::string text;      // the character it types, if any ("\r" for Return)
  bool injected = false;

  // {"type":"key","down":true,...}
  [[nodiscard]] std::string json() const;
};

class EventRecorder {
 public:
  // `display` like ":1"; empty for $DISPLAY.
  [[nodiscard]] static base::Result<std::unique_ptr<EventRecorder>> open(std::string_view display);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // The next event, waiting at most `timeout`; none when none came.
  [[nodiscard]] base::Result<std::optional<RecordedEvent>> next(std::chrono::milliseconds timeout);
  // The connection's socket, for a caller that also waits on other things.
  [[nodiscard]] int fd() const;

 private:
  struct State;
  explicit EventRecorder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::platform::x11::testing
