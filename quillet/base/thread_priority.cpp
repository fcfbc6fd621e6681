#include "quillet/base/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quillet::base {

bool raise_thread_priority() {
  // On Linux each thread has its own nice value; the process's is the main
  // thread's. getpriority can legitimately return -1, so errno tells.
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) return false;
  auto tid = static_cast<id_t>(syscall(SYS_gettid));
  return setpriority(PRIO_PROCESS, tid, base - 1) == 0;
}

}  // namespace quillet::base
