// The program's one entry point: every role starts in `run`.
#include <csignal>
#include <string>
#include <vector>

#include "quillet/app/startup/run.hpp"

int main(int argc, char** argv) {
  // A closed standard error or pipe peer is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  quillet::startup::route_stop_signals_to_main_thread();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillet::startup::run(args);
}
