// How workers reach the window: the launcher's window messages, display
// requests carried out on the UI thread in the order posted, message boxes
// that hold the asking worker until closed, and the window's timers. Once
// the window goes (Teardown) the port drops everything and fails boxes that
// are still waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sorvel/base/message_boxes.hpp"
#include "sorvel/base/ui_loop.hpp"

namespace sorvel::engine {

enum class WindowMessage : unsigned {
  kStartupDone = 0x400 + 200,       // WM_STARTUP_DONE
  kGameTaskDone = 0x400 + 201,      // WM_GAME_TASK_DONE, wparam: game index
  kGameStateChanged = 0x400 + 202,  // WM_GAME_STATE_CHANGED, wparam: game index
  kNewsReady = 0x400 + 203,         // WM_NEWS_READY
  kVersionInfo = 0x400 + 204,       // WM_VERSION_INFO, wparam: version state
  kFontSwitched = 0x400 + 205,      // WM_FONT_SWITCHED, wparam: 1 success, 0 failure
  kVideoFrame = 0x400 + 210,        // WM_VIDEO_FRAME
};

inline constexpr int kTimerDownloadProgress = 1100;  // 33 ms
inline constexpr int kTimerNewsMarquee = 1101;       // never started
inline constexpr std::chrono::milliseconds kProgressPeriod{33};

class UiPort {
 public:
  using Handler = std::function<void(WindowMessage, std::intptr_t wparam)>;
  // Made on the UI thread; `handler` receives the posted messages there.
  UiPort(base::UiLoop& loop, base::MessageBoxes& boxes);
  ~UiPort();
  UiPort(const UiPort&) = delete;
  UiPort& operator=(const UiPort&) = delete;

  void SetHandler(Handler handler);
  // Any thread.
  void Post(WindowMessage message, std::intptr_t wparam = 0);
  void RunOnUi(std::function<void()> fn);
  // Shows a box and returns once it is closed: on the UI thread at once,
  // from a worker through the UI loop. False when the window has gone.
  bool MessageBox(const base::MessageBoxSpec& spec);
  // UI thread.
  void StartTimer(int id, std::chrono::milliseconds period, std::function<void()> fn);
  void StopTimer(int id);
  [[nodiscard]] bool TimerRunning(int id) const;
  // The window is going: nothing more reaches it.
  void Teardown();
  [[nodiscard]] bool alive() const;

 private:
  struct Shared;
  base::UiLoop& loop_;
  base::MessageBoxes& boxes_;
  std::thread::id ui_thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace sorvel::engine
