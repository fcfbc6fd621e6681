// The program's one entry point: every role starts in `run`.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "quillet/app/startup/run.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: frames and coders' buffers (a megabyte and
  // more) each get a mapping of their own and go back to the system when
  // freed. Left to itself, the allocator raises this threshold at the first
  // such buffer freed and from then on keeps them in the threads' arenas,
  // where every session's new capture and encoder threads leave more behind.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A closed standard error or pipe peer is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  quillet::startup::route_stop_signals_to_main_thread();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillet::startup::run(args);
}
