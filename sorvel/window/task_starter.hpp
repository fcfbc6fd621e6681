// Starts the window's detached flows. The real form runs each on the
// window's worker group, which the close route stops and joins.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "sorvel/base/workers.hpp"

namespace sorvel::window {

enum class Task {
  kLoadConfig,
  kRunStartup,
  kFetchNews,
  kFetchVersion,
  kDownloadGame,
  kUpdateGame,
  kFontSwitch,
  kDownloadToolkit
};

[[nodiscard]] std::string_view TaskName(Task task);

class TaskStarter {
 public:
  virtual ~TaskStarter() = default;
  virtual void Start(Task task, std::function<void(std::stop_token)> body) = 0;
  // Asks every flow to stop and waits up to `bound` for all of them; false
  // when one still runs.
  [[nodiscard]] virtual bool StopAll(std::chrono::milliseconds bound) = 0;
};

class WorkerTaskStarter final : public TaskStarter {
 public:
  void Start(Task task, std::function<void(std::stop_token)> body) override;
  [[nodiscard]] bool StopAll(std::chrono::milliseconds bound) override;

 private:
  base::WorkerGroup workers_;
};

}  // namespace sorvel::window
