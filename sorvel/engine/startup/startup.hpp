// The start-up worker: settles the launcher configuration, replaces the
// launcher when the content server holds another build, fills the game
// slots, makes the desktop entry once and tells the window it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/launcher_state.hpp"
#include "sorvel/engine/ui_port.hpp"
#include "sorvel/platform/process.hpp"

namespace sorvel::engine {

// How long a new build must run after its window is up, unless it ends
// normally sooner, before it takes the launcher's place.
inline constexpr auto kProvingPeriod = std::chrono::seconds(60);

// Starts a program in a folder, detached; true when it started.
using SpawnFn = std::function<bool(const std::vector<std::string>& argv, const std::string& folder)>;
// Starts a new build of the launcher, watched.
using StartBuildFn = std::function<quillet::base::Result<platform::WatchedProcess>(
    const std::vector<std::string>& argv, const std::string& folder)>;

struct StartupContext {
  LauncherState& state;
  UiPort& port;
  base::LauncherLog& log;
  quillet::base::Clock& clock;
  std::string exePath;  // the running program's full path
  SpawnFn spawn;        // null: platform::spawn_detached
  StartBuildFn startBuild;  // null: platform::spawn_watched
  std::function<void(int)> exitProcess;  // ends the process at once
  // Takes the built-in Config.ini; null: UseEmbeddedConfig.
  std::function<bool(LauncherState&, base::LauncherLog&)> useEmbeddedConfig;
  // Renames a file (errno set on failure); null: ::rename.
  std::function<bool(const std::string& from, const std::string& to)> rename;
  // As a new build starts, this launcher makes way for it until it has
  // proved itself (true: the window hidden, its sound stopped, requests to
  // show the launcher left to the new build), and comes back should it fail
  // (false).
  std::function<void(bool away)> makeWay;
  // How long a new build must run after its window is up (or end normally
  // within) to take this one's place.
  quillet::base::Duration provingPeriod = kProvingPeriod;
  std::stop_token stop;
  // This build was just started by a self-update, which has checked it:
  // it looks for no other.
  bool startedByUpdate = false;
};

// The worker's body. False when no configuration could be had; the window
// is told either way.
bool RunStartup(StartupContext& ctx);
// Replaces the running launcher with the server's build at `url` when it
// differs. The new build runs from beside this one, watched by it; it takes
// the program's place only once it has proved itself here: its window came
// up, and it then ran for the proving period or ended normally (exit 0).
// True: it is in place (or its move is scheduled) and this process must
// end; false leaves this one running and in place (a new build that failed
// included: it is refused for a day).
[[nodiscard]] bool SelfUpdate(StartupContext& ctx, const std::string& url);

// A new build started by the self-update gets this argument followed by a
// path, and makes that file, holding its process id, once its window is up
// (the main loop's first idle after the window shows), to say that it runs:
// its proving period starts then. The file lies in the program's folder
// under this name.
inline constexpr std::string_view kStartedArgument = "--self-update-started=";
inline constexpr std::string_view kStartedMarkerName = "_self_update_started";
// The path the new build will have once in place (it runs from beside it
// until then).
inline constexpr std::string_view kProgramArgument = "--self-update-program=";
// How long a new build has to say that it started.
inline constexpr auto kStartWait = std::chrono::seconds(20);
// The new build's side: makes the file at `marker`.
void SayStarted(const std::string& marker);
// Removes whatever lies at `marker`, a folder with its content included:
// only a file the new build writes there after its start may count.
void RemoveStartedMarker(const std::string& marker);

// "<runtime folder>/Tavrel/upd/%08x.updver" for the program at `exePath`
// (its folders made); "" without a runtime folder.
[[nodiscard]] std::string UpdverMarkerPath(const std::string& exePath);
// Records the server time (a FILETIME value) of the build just installed.
// Failures are ignored.
void WriteUpdverMarker(const std::string& exePath, std::uint64_t filetime);
// Writes "<exe folder>_update_restart.sh" and starts it detached: once
// process `pid` has ended it moves `newPath` over `exePath` and deletes
// itself. False when it could not be written or started.
[[nodiscard]] bool WriteRestartScript(const std::string& exePath, const std::string& newPath, const SpawnFn& spawn,
                                      long pid = -1);

}  // namespace sorvel::engine
