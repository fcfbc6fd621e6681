// The program's one entry point; roles are picked by the first argument.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "quillet/app/config/guard.hpp"
#include "quillet/app/host/gate/host_start.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/version.hpp"

namespace {
const quillet::base::log::Target kLog{"quillet_app"};

// The host process: registers with the relay and serves controllers until
// SIGINT or SIGTERM.
int run_agent() {
  namespace host = quillet::host;
  quillet::base::log::init_logging_service();
  QLOG_INFO(kLog, "quillet {} starting as the host", QUILLET_VERSION);
  if (auto made = quillet::config::ensure_file(); !made) QLOG_WARN(kLog, "config.toml: {:#}", made.error());

  // Made before the runtime, so that it outlives the runtime's threads at exit.
  (void)quillet::base::system_clock();
  (void)quillet::base::Runtime::shared();
  // The host link, the gate and the desktop sessions write the host part of
  // the process's one status; the part holds it open.
  auto status = std::make_shared<host::StatusCell>(quillet::shell::SharedStatus::create().host_part());
  auto handle = host::start(status, std::make_shared<host::SavedCode>());

  boost::asio::io_context signals_io;
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_io.run();
  QLOG_INFO(kLog, "stopping the host");
  // A remote control going on ends here, with the screen locked when asked.
  host::process_ending()->on_exit();
  // The runner ends at its next wait; what it owns goes with it.
  handle.runner.cancel();
  for (int i = 0; i < 200 && !handle.runner.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  handle = {};
  // The tasks still suspended (a session's writers, the relay connection's
  // retries) are left to the process's end: destroyed with the stopped
  // runtime, their clean-up woke waits that Asio's channels had already
  // dropped, and a host stopped during a session hung or crashed on its way
  // out.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = quillet::base::log;
  // A closed standard error or pipe peer is a write error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    std::puts("quillet " QUILLET_VERSION);
    return 0;
  }
  if (mode == "--agent") return run_agent();
  log::init_logging_desktop();
  QLOG_INFO(kLog, "quillet {} starting", QUILLET_VERSION);
  QLOG_INFO(kLog, "nothing else to run yet");
  return 0;
}
