// Child processes: the launcher starts programs (7-Zip, the game, the remote
// desktop program, a new launcher) by argument vector, never through a
// shell, and ends the game's main program before replacing it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"
#include "sorvel/platform/fd.hpp"

namespace sorvel::platform {

struct SpawnOptions {
  std::string working_dir;    // empty: the launcher's own
  bool pipe_stdin = false;    // else /dev/null
  bool pipe_output = false;   // standard output and error into one pipe; else /dev/null
};

struct Child {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // our end, when piped
  UniqueFd output_fd;  // our end, when piped
};

// Starts argv[0] (a path, or a name looked up on PATH) with `argv`. Every
// other descriptor of ours is closed in the child. A program given by path
// gets its owner's execute bit first: the files the server ships carry none.
// The caller waits for the child with wait_exit.
[[nodiscard]] quillet::base::Result<Child> spawn(const std::vector<std::string>& argv,
                                                 const SpawnOptions& options = {});
// The same, in a session of its own and with nothing piped; the layer reaps
// it when it ends, so no zombie stays. Its output goes nowhere unless
// `inherit_output`, when it shares ours.
[[nodiscard]] quillet::base::Result<pid_t> spawn_detached(const std::vector<std::string>& argv,
                                                          const std::string& working_dir = {},
                                                          bool inherit_output = false);
class ContainedFolder;
// As spawn_detached, for the program at `relative` below `folder` (its
// arguments `args` after it), in the program's own folder there: both are
// opened as the folder's files are, never through a link out of it, and
// the very file opened is the one run. A program given no execute bit gets
// its owner's first.
[[nodiscard]] quillet::base::Result<pid_t> spawn_detached_in(const ContainedFolder& folder, std::string_view relative,
                                                             const std::vector<std::string>& args);

// A detached child watched through a pidfd, so that asking whether it runs,
// or ending it, never reaches another process that took its number. Its
// owner reaps it and learns how it ended (exit_code); one let go before
// then is left to the layer's reaper.
struct WatchedProcess {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid on kernels without pidfds: the pid is used then
  std::optional<int> code;  // once reaped

  WatchedProcess() = default;
  WatchedProcess(WatchedProcess&& o) noexcept;
  WatchedProcess& operator=(WatchedProcess&& o) noexcept;
  ~WatchedProcess();
};
// As spawn_detached, and watched; the descriptors in `pass` are the child's
// 3, 4, … in that order.
[[nodiscard]] quillet::base::Result<WatchedProcess> spawn_watched(const std::vector<std::string>& argv,
                                                                  const std::string& working_dir = {},
                                                                  std::span<const int> pass = {});
// Whether the process has ended.
[[nodiscard]] bool has_ended(const WatchedProcess& process);
// How it ended, once it has (it is reaped then): its exit code, 128 + the
// signal that ended it, or -1 when that can no longer be known. nullopt
// while it runs.
[[nodiscard]] std::optional<int> exit_code(WatchedProcess& process);
// Asks it to end (SIGTERM), and ends it (SIGKILL) when it is still there
// after `bound`; waits up to `bound` again for it to go. True once gone.
bool end_process(const WatchedProcess& process, std::chrono::milliseconds bound);

// Ends the process at once (SIGKILL).
[[nodiscard]] quillet::base::Result<void> kill_now(pid_t pid);
// Waits up to `bound` for the process to end. nullopt while it still runs;
// else the exit code of a child of ours (128 + signal when a signal ended
// it), or -1 for a process that isn't our child (or was reaped elsewhere).
[[nodiscard]] quillet::base::Result<std::optional<int>> wait_exit(pid_t pid, std::chrono::milliseconds bound);
// Processes other than this one whose program file is named `file_name`
// (letter case ignored) and, when `full_path` is given, is that very file
// (compared exactly once both are canonical: Linux names are case-sensitive).
[[nodiscard]] std::vector<pid_t> find_processes(const std::string& file_name, const std::string& full_path = {});
// Opens a web link in the user's browser.
[[nodiscard]] quillet::base::Result<void> open_url(const std::string& url);

}  // namespace sorvel::platform
