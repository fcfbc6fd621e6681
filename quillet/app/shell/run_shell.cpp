#include "quillet/app/shell/run_shell.hpp"

#include <csignal>

#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kLog{"quillet_lib"};
}  // namespace

int run_shell(platform::FileLock lock, SharedStatus status, bool) {
  // The caller blocked them in every thread; blocking again changes nothing.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  QLOG_INFO(kLog, "the desktop application has no windows yet");
  int signal = 0;
  while (::sigwait(&stop, &signal) != 0) {
  }
  (void)lock;
  (void)status;
  return 0;
}

}  // namespace quillet::shell
