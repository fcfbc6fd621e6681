// Keeping an installed game current and starting it: whether it needs an
// update, the update task (file list check and repair, version.txt, the main
// program), the step that ends every game task, and the start with the
// game's zone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sorvel/engine/check/file_check.hpp"
#include "sorvel/engine/game_task.hpp"

namespace sorvel::engine {

// In the game folder while the last check left files unfixed, so that the
// update stays offered after a restart whatever the versions say.
inline constexpr std::string_view kRepairPendingName = "_repair_pending";

// game root + the entry's folder + '/'.
[[nodiscard]] std::string GameFolder(const LauncherState& state, int game);
[[nodiscard]] bool NeedUpdate(GameTaskContext& ctx, int game);
// The worker body of the start and manual-update buttons (and of the forced
// update after an install), for the current game.
void UpdateGame(GameTaskContext& ctx);
// Ends a game task: the main program's sync, busy cleared, the needs-update
// flag, the task-done message, the start when asked, the state message.
// `filesMissing`: the repair left files broken, so the update stays offered
// whatever the versions say. True when the game was started.
bool DunSync(GameTaskContext& ctx, bool updated, bool startAfter, bool filesMissing = false);
// What the user is told when a repair left files broken: by cause, with the
// first file and the count, and a retry suggested only where one can help;
// `started`: the game was started all the same.
[[nodiscard]] std::string RepairFailedText(const std::vector<SkippedFile>& skipped, bool started);
// Starts the current zone's game with "/zone:N"; a program that is missing
// or can't be started is shown in a box. True when the game was started.
bool StartGame(GameTaskContext& ctx);

}  // namespace sorvel::engine
