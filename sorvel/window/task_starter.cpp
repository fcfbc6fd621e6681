/*
 * Gives each window flow a printable name and starts its body under that name in one worker group,
 * so a single bounded stop and join covers them all.
 */
#include "sorvel/window/task_starter.hpp"

namespace sorvel::window {

std::string_view TaskName(Task task) {
  switch (task) {
    case Task::kLoadConfig: return "LoadConfig";
    case Task::kRunStartup: return "RunStartup";
    case Task::kFetchNews: return "FetchNews";
    case Task::kFetchVersion: return "FetchVersion";
    case Task::kDownloadGame: return "DownloadGame";
    case Task::kUpdateGame: return "UpdateGame";
    case Task::kFontSwitch: return "FontSwitch";
    case Task::kDownloadToolkit: return "DownloadToolkit";
  }
  // Reached only when the value matches no enumerator, as after a cast.
  return "task";
}

void WorkerTaskStarter::Start(Task task, std::function<void(std::stop_token)> body) {
  workers_.start(TaskName(task), std::move(body));
}

bool WorkerTaskStarter::StopAll(std::chrono::milliseconds bound) { return workers_.stop_and_join_for(bound); }

}  // namespace sorvel::window
