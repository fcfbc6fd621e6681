// How an installer ends the program's running copies: it tells the desktop
// copies to quit, then waits for every other process of the program file to
// go. A desktop copy listens on "quit-<session>.sock" in its runtime folder;
// a connection from its own user or root asks it to quit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::service {

// "<runtime folder>/quit-<session>.sock".
[[nodiscard]] std::filesystem::path quit_socket_path(const std::filesystem::path& runtime_dir,
                                                     std::string_view session);

// The desktop application's listener. Once a peer of this user or root
// connects, logs "the installer asked Quillet to quit" and calls `quit`;
// others are dropped and the wait goes on. Ends at once, doing nothing, when
// the socket can't be made.
[[nodiscard]] base::Awaitable<void> wait_installer_quit(std::filesystem::path path, std::function<void()> quit);

// Another process of the program's file name.
struct ProgramProcess {
  pid_t pid = 0;
  // Its program file is ours; none when it couldn't be read (another
  // user's process).
  std::optional<bool> same_file;
};

// Where the scans look, and how they learn what they need of a process.
struct ProcessScan {
  std::filesystem::path proc = "/proc";
  std::filesystem::path program;  // the running program's file
  pid_t self = 0;
  std::function<base::Result<std::string>(pid_t)> session_of;
  // The quit socket a desktop process listens on, from its environment.
  std::function<std::optional<std::filesystem::path>(pid_t, std::string_view session)> quit_socket_of;
  base::Clock* clock = &base::system_clock();
};
// This process's: its own file and pid, logind's sessions, /proc.
[[nodiscard]] std::optional<ProcessScan> process_scan();

// The processes other than `self` whose file name is the program's.
[[nodiscard]] std::vector<ProgramProcess> program_processes(const ProcessScan& scan);

// Reaches the quit socket of every copy of the program file in this
// process's session; nothing is reported.
void signal_quit_event(const ProcessScan& scan);
void signal_quit_event();

// Waits up to 8 s until no other process of the program file is left; one
// that can't be examined counts when `ours` (the service runs this file).
// Then warns "{}, other Quillet process(es) are still running".
void wait_other_processes_exit(const ProcessScan& scan, bool ours);
void wait_other_processes_exit(bool ours);

}  // namespace quillet::service
