// Starts a program as another user, the way the service starts its host: the
// child switches groups and user, changes folder, closes every descriptor but
// the ones passed down, and runs the program with the environment given, in
// that order. Nothing else runs in the child, so a parent with threads can
// use it. The child comes back as a pidfd, which a poll can wait on and which
// can't name a recycled process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::platform {

struct UserProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // "NAME=value", the whole environment
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;               // whose supplementary groups the child takes
  std::filesystem::path folder;   // the working folder
  // Kept open in the child under their own numbers (and no longer
  // close-on-exec there); standard input, output and error are kept too.
  std::vector<int> keep;
};

struct UserProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// The running child, or the step that failed ("initgroups", "setgid",
// "setuid", "chdir", "close_range", "execve") with its errno.
[[nodiscard]] base::Result<UserProcess> start_user_process(const UserProcessSpec& spec);

// Waits for the child to end (up to `limit` on `clock`); true when it has.
// It is reaped.
[[nodiscard]] bool wait_user_process(UserProcess& p, base::Clock& clock, base::Duration limit);

// Ends a host: writes 1 to its stop eventfd, gives it 5 s, then SIGKILL
// (with the warning "the host didn't exit in time, terminating it") and
// another 2 s. The waits are on `clock`.
void stop_host_process(UserProcess& p, int stop_event, base::Clock& clock);

}  // namespace quillet::platform
