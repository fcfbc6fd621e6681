// What a game task shows in the game box of the current game: the progress
// bar, its texts and the boxes around it. Workers call these; the window
// carries each out on the UI thread in the order asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel::engine {

inline constexpr std::string_view kRetryingText = "重试中...";

class GameDisplay {
 public:
  virtual ~GameDisplay() = default;
  virtual void ResetProgress() = 0;
  virtual void SetProgress(int percent, bool force) = 0;
  // The "progresstext" line.
  virtual void SetProgressText(std::string text) = 0;
  virtual void ShowSpeed(std::int64_t speed, std::int64_t downloaded, std::int64_t total, bool show) = 0;
  // The 33 ms timer that glides the bar from the shared percent.
  virtual void StartProgressTimer() = 0;
  virtual void StopProgressTimer() = 0;
  // While on, the transfer is being tried again: "progresstext" says so
  // ("重试中...") in place of the percent until it is turned off.
  virtual void ShowRetrying(bool on) = 0;
  // The task ended without an installed game: the download button again.
  virtual void ShowDownloadBox() = 0;
};

}  // namespace sorvel::engine
