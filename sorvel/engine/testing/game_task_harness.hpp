// A game task's surroundings for tests: the state, a port on a manual UI
// loop, a game box that records what it was asked to show, the log, and a
// manual clock that `RunTask` moves on whenever the task waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sorvel/base/testing/manual_ui_loop.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/engine/game_task.hpp"

namespace sorvel::engine::testing {

class RecordingDisplay final : public GameDisplay {
 public:
  void ResetProgress() override { Add("reset"); }
  void SetProgress(int percent, bool force) override { Add(fmt::format("progress {}{}", percent, force ? " force" : "")); }
  void SetProgressText(std::string text) override { Add("text " + text); }
  void ShowSpeed(std::int64_t, std::int64_t, std::int64_t, bool show) override { Add(show ? "speed" : "speed hidden"); }
  void StartProgressTimer() override { Add("timer start"); }
  void StopProgressTimer() override { Add("timer stop"); }
  void ShowRetrying(bool on) override { Add(on ? "retrying" : "retrying off"); }
  void ShowDownloadBox() override { Add("download box"); }

  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  [[nodiscard]] bool Has(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(calls_, call) != calls_.end();
  }
  [[nodiscard]] std::string Last() const {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? "" : calls_.back();
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct GameTaskHarness {
  base::testing::TempDir exe;  // the launcher's folder
  base::testing::TempDir logs;
  quillet::base::ManualClock clock;
  base::LauncherLog log{logs.folder(), clock};
  base::testing::ManualUiLoop loop{clock};
  base::RecordedMessageBoxes boxes;
  UiPort port{loop, boxes};
  RecordingDisplay display;
  LauncherState state;
  HttpClient client{log, clock};
  SevenZipRunner runner;
  std::vector<std::string> posted;  // "<message>:<wparam>"

  GameTaskHarness() {
    log.OpenLog();
    port.SetHandler([this](WindowMessage m, std::intptr_t w) {
      posted.push_back(fmt::format("{}:{}", static_cast<unsigned>(m), w));
    });
    state.paths = {exe.folder(), "sorvel", exe.folder() + "Game/", exe.folder() + "tmp/", exe.folder() + "soft/"};
    state.settings.displayName = u"Sorvel";
  }

  // Runs `task` on a thread of its own, moving the clock `step` at a time
  // whenever the task waits, until it returns.
  void RunTask(const std::function<void(GameTaskContext&)>& task,
           quillet::base::Duration step = std::chrono::milliseconds(100)) {
    std::atomic<bool> done{false};
    std::jthread worker([&](std::stop_token st) {
      GameTaskContext ctx{state, port, display, client, runner, log, clock, st};
      task(ctx);
      done.store(true);
    });
    while (!done.load()) {
      loop.drain();
      if (clock.sleepers() > 0) clock.advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    loop.drain();
  }

  [[nodiscard]] std::string Log() const { return base::testing::read_text(logs.path() / "download.log"); }
  [[nodiscard]] bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }
  [[nodiscard]] static std::string Message(WindowMessage m, int game) {
    return fmt::format("{}:{}", static_cast<unsigned>(m), game);
  }
};

}  // namespace sorvel::engine::testing
