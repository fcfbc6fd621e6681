// The window's event loop as the launcher's logic sees it: work handed to
// the UI thread, and the window's timers by id.
#pragma once

#include <chrono>
#include <functional>

namespace sorvel::base {

class UiLoop {
 public:
  virtual ~UiLoop() = default;
  // Runs `fn` on the UI thread, after what was posted before it. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Calls `fn` every `period` on the UI thread until stopped; starting a
  // running id replaces it. UI thread only.
  virtual void start_timer(int id, std::chrono::milliseconds period, std::function<void()> fn) = 0;
  virtual void stop_timer(int id) = 0;
  [[nodiscard]] virtual bool timer_running(int id) const = 0;
  // Ends the loop.
  virtual void quit() = 0;
};

}  // namespace sorvel::base
