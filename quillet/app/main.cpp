// The program's one entry point: every role starts in `run`.
#include <csignal>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "quillet/app/startup/run.hpp"

namespace {

pid_t main_thread = 0;

// The web engine's libraries start a thread as they load, before main can
// block the stop signals for every thread; a stop signal that lands there is
// passed on to the main thread, which blocks it until it reads it. One that
// lands on the main thread itself, before it blocks, ends the process as
// before.
void pass_to_main_thread(int signal) {
  if (::gettid() != main_thread) {
    ::syscall(SYS_tgkill, ::getpid(), main_thread, signal);
    return;
  }
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error or pipe peer is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  main_thread = ::gettid();
  struct sigaction pass {};
  pass.sa_handler = pass_to_main_thread;
  sigemptyset(&pass.sa_mask);
  pass.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &pass, nullptr);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillet::startup::run(args);
}
