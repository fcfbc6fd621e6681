// The game box's progress display: the bar, the percent text and the speed
// line with the time left. UI thread only; workers ask for these through
// the UiPort.
#pragma once

#include <cstdint>
#include <string>

#include "sorvel/skin/control.hpp"
#include "sorvel/window/download_progress.hpp"

namespace sorvel::window {

// "1.5MiB/s", "12.0KiB/s", "900B/s"; "" for no speed.
[[nodiscard]] std::string FormatSpeed(std::int64_t bytes_per_second);
// "剩余 1h05m", "剩余 2m03s", "剩余 59s"; "" when nothing is left.
[[nodiscard]] std::string FormatRemaining(std::int64_t seconds);

[[nodiscard]] DownloadProgress* FindProgressBar(skin::Control* box);
void SetDownloadProgress(skin::ControlTree& tree, skin::Control* box, int percent, bool force);
void ResetDownloadProgress(skin::ControlTree& tree, skin::Control* box);
void ShowSpeedAndRemaining(skin::ControlTree& tree, skin::Control* box, std::int64_t speed,
                           std::int64_t downloaded, std::int64_t total, bool show);
// One tick of the 33 ms timer for `box`: applies a shared percent above 0,
// glides the bar one step and shows its percent.
void OnProgressTick(skin::ControlTree& tree, skin::Control* box, int shared_percent);

}  // namespace sorvel::window
