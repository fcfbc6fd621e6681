// The game's toolkit: started from the soft folder when it is there, else
// downloaded from [Launcher] tool with a small progress pop-up of its own,
// then started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/base/message_boxes.hpp"

namespace sorvel::engine {

inline constexpr std::string_view kToolkitFile = "vazaVOzozer.exe";
inline constexpr std::string_view kOlderToolkitFile = "Lineage2Toolkit.exe";
inline constexpr std::string_view kToolkitDownloadFile = "_tool_download.tmp.exe";

// What the pop-up shows, shared by the download's worker and the UI thread.
struct ToolProgressState {
  std::atomic<int> percent{0};            // 0..100
  std::atomic<bool> indeterminate{true};  // a moving segment instead of a percentage
  std::atomic<bool> closeRequested{false};
  float phase = 0;                        // UI thread: the segment's place, 0..1

  void SetTexts(std::string title, std::string status);
  void SetStatus(std::string status);
  [[nodiscard]] std::pair<std::string, std::string> Texts() const;  // title, status

 private:
  mutable std::mutex mutex_;
  std::string title_;   // guarded by mutex_
  std::string status_;  // guarded by mutex_
};

// The pop-up as the worker sees it.
class ToolProgressPopup {
 public:
  virtual ~ToolProgressPopup() = default;
  // Shows the pop-up over `state` (any thread).
  virtual void Show(std::shared_ptr<ToolProgressState> state) = 0;
  // Asks the pop-up over `state` to close and waits until it has gone
  // (bounded).
  virtual void Close(const std::shared_ptr<ToolProgressState>& state) = 0;
};

struct ToolkitDeps {
  std::string softFolder;  // ends with '/'
  std::string caption;     // [Launcher] Name, the boxes' caption
  std::string url;         // [Launcher] tool
  ToolProgressPopup* popup = nullptr;
  std::function<void(const base::MessageBoxSpec&)> box;
  std::function<bool(const std::vector<std::string>& argv, const std::string& folder)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real wait
  base::LauncherLog* log = nullptr;
};

// The pop-up's percent for a download: 0 while the total is unknown.
[[nodiscard]] int ToolkitPercent(std::uint64_t downloaded, std::uint64_t total);

// The worker's body. A stop request ends the download as a failure.
void DownloadToolkit(const ToolkitDeps& deps, std::stop_token stop);

}  // namespace sorvel::engine
