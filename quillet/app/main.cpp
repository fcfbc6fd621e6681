// The program's one entry point; roles are picked by the first argument.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"

namespace {
const quillet::base::log::Target kLog{"quillet_app"};
}

int main(int argc, char** argv) {
  namespace log = quillet::base::log;
  // A closed standard error or pipe peer is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    std::puts("quillet " QUILLET_VERSION);
    return 0;
  }
  log::init_logging_desktop();
  QLOG_INFO(kLog, "quillet {} starting", QUILLET_VERSION);
  QLOG_INFO(kLog, "nothing else to run yet");
  return 0;
}
