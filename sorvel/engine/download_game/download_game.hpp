// Installing the current game from scratch: its archive is downloaded into
// tmp/ (reused when already complete, resumed when partial, the link
// resolved again whenever the transfer stalls), unpacked with 7-Zip into
// the game folder, and then brought current or checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "quillet/base/clock.hpp"
#include "sorvel/engine/game_task.hpp"

namespace sorvel::engine {

inline constexpr std::chrono::milliseconds kStallAfter{60000};
inline constexpr int kMaxStalls = 20;

// The transfer watchdog of one run. Progress is a higher percent or a
// larger archive file; none for kStallAfter is a stall.
struct StallWatch {
  int bestPercent = -1;
  std::uint64_t bestSize = 0;
  quillet::base::TimePoint lastProgress{};

  // Records a sample; true when it is progress.
  bool Observe(int percent, std::uint64_t size, quillet::base::TimePoint now);
  [[nodiscard]] bool Stalled(quillet::base::TimePoint now) const { return now - lastProgress >= kStallAfter; }
};

// What the download hands over to once the archive is unpacked.
struct DownloadGameSteps {
  // Whether the game, freshly unpacked, already needs an update.
  std::function<bool(int game)> needUpdate;
  // The forced update, on the download's thread; it ends the task.
  std::function<void()> updateGame;
};

// The worker body for the current game; its outcome is files, messages to
// the window and, on failure, a message box.
void DownloadGame(GameTaskContext& ctx, const DownloadGameSteps& steps);

}  // namespace sorvel::engine
