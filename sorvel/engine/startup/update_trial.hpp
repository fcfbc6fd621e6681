// What keeps a self-update from leaving the user without a launcher.
//
// A new build takes the program's place only once its window came up; the
// previous build then stays beside it as "<program>.old" with a trial
// record, until the new one has come up once more on a start of its own.
// That start runs watched: a build that ends (or hangs) before its window
// is up is moved aside, the previous build put back and started in its
// place. A build refused either way is not fetched again for a while.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/platform/fd.hpp"

namespace sorvel::engine {

// In the program's folder: the ETag of the build on trial, and that of the
// last refused build with the time it was refused.
inline constexpr std::string_view kTrialRecordName = "_self_update_trial";
inline constexpr std::string_view kRefusedRecordName = "_self_update_refused";
// How long a refused build is not fetched again.
inline constexpr auto kRefusedFor = std::chrono::hours(24);
// How long a watched start may take to bring its window up.
inline constexpr auto kTrialStartBound = std::chrono::seconds(60);

// `folder` ends with '/'. Failures are ignored: a lost record costs a
// download, never a launcher.
void WriteTrialRecord(const std::string& folder, std::string_view etag);
void RecordRefusedBuild(const std::string& folder, std::string_view etag, quillet::base::SystemTime now);
// When the build with `etag` was refused less than kRefusedFor before
// `now`: the time it may be fetched again.
[[nodiscard]] std::optional<quillet::base::SystemTime> RefusedUntil(const std::string& folder, std::string_view etag,
                                                                    quillet::base::SystemTime now);

// How a watched start went, as its process tells its watcher.
enum class TrialReport : char { kUp = 'U', kGaveWay = 'O' };
void Report(const platform::UniqueFd& watcher, TrialReport report);

// The start of the program at `exePath`: when a build is on trial (its
// record and "<program>.old" both there), the process splits. The watched
// half returns with the descriptor it reports on; the watcher never
// returns but through `exit_code` (the watched start's own code once it
// came up or gave way), or by starting the previous build in its place.
struct TrialStart {
  platform::UniqueFd report;       // the watched half's; invalid when no build is on trial
  std::optional<int> exit_code;    // set in the watcher: end the process with it
};
[[nodiscard]] TrialStart WatchTrialStart(const std::string& exePath);

}  // namespace sorvel::engine
