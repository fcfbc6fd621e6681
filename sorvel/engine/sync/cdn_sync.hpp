// The game's main program kept current straight from the content server:
// compared by the server's MD5 (its ETag) or its Last-Modified time,
// downloaded beside the old copy, checked, and put in place once running
// copies of the old one are stopped.
#pragma once

#include <string>
#include <string_view>

#include "sorvel/engine/game_task.hpp"

namespace sorvel::engine {

// Brings folder/fileName current from `url`; the outcome is logged only.
// `label` is shown in the game box while the download runs.
void SyncFileFromCdn(GameTaskContext& ctx, const std::string& folder, const std::string& url,
                     const std::string& fileName, const std::string& label);
// Whether the sync would download: the file is missing, or the server's copy
// is newer. `fileName` may hold a sub-folder, looked in as the sync writes.
[[nodiscard]] bool MainProgramNeedsUpdate(const std::string& folder, const std::string& url,
                                          const std::string& fileName, base::LauncherLog& log);
// Ends every other process running exactly `fullPath` (named `fileName`),
// each waited for up to 5 s; returns how many ended.
int ForceKillRunning(const std::string& fileName, const std::string& fullPath, std::string_view tag,
                     base::LauncherLog& log);
// Puts `downloaded` in the place of `target`; a failure leaves `target` as
// it was.
[[nodiscard]] bool ReplaceFileWith(const std::string& target, const std::string& downloaded);
// Downloads `url` to `destination`: with the game box (`box`), on a client
// of its own polled every 100 ms into the shared percent and the bar;
// without, through memory. False when nothing complete arrived. What it
// fetches is run, so an https URL is never tried again over plain http.
// With `within`, a folder that `destination` lies below, no link out of it
// is followed to reach or remove the file.
[[nodiscard]] bool DownloadUrlToFileWithProgress(GameTaskContext& ctx, bool box, const std::string& url,
                                                 const std::string& destination, const std::string& label,
                                                 std::string_view tag, const std::string& within = {});

}  // namespace sorvel::engine
