// The UI loop on GLib's main loop (GTK's own).
#pragma once

#include <map>

#include "sorvel/base/ui_loop.hpp"

namespace sorvel::gtk {

class GlibUiLoop final : public base::UiLoop {
 public:
  GlibUiLoop() = default;
  ~GlibUiLoop() override;
  GlibUiLoop(const GlibUiLoop&) = delete;
  GlibUiLoop& operator=(const GlibUiLoop&) = delete;

  void post(std::function<void()> fn) override;
  void start_timer(int id, std::chrono::milliseconds period, std::function<void()> fn) override;
  void stop_timer(int id) override;
  [[nodiscard]] bool timer_running(int id) const override { return timers_.contains(id); }
  void quit() override;

 private:
  struct Timer;
  std::map<int, Timer*> timers_;  // UI thread only
};

}  // namespace sorvel::gtk
