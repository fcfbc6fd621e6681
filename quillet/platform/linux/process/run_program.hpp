// Other programs the program starts: a tool run to its end for its exit
// status and what it printed, and a program left to run on its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform {

struct ProgramRun {
  int status = 0;      // the exit status; 128 + the signal that ended it
  std::string output;  // standard output and error together, at most 64 KiB
};

// Runs `argv` (argv[0] a path) with its input from /dev/null and waits for
// its end, at most `limit`: then it is killed and that is the error.
[[nodiscard]] base::Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit);

// Starts `program` with `args` in a session of its own, not this process's
// child, and doesn't wait for it; fails when it can't be executed.
[[nodiscard]] base::Result<void> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

}  // namespace quillet::platform
