#include "quillet/app/shell/run_shell.hpp"

#include <csignal>

#include <gtk/gtk.h>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/host_window.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kLog{"quillet_lib"};

// What the application sets up on its shell at the start; for now the host
// window alone.
void desktop_setup(Shell& shell, AppState& state, const std::filesystem::path& runtime) {
  show_host_window(shell, state, runtime);
}

}  // namespace

int run_shell(platform::FileLock lock, SharedStatus status, bool service_client, ExitSteps steps) {
  auto runtime = platform::runtime_dir();
  if (!runtime) {
    QLOG_ERROR(kLog, "no runtime folder: {:#}", runtime.error());
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    QLOG_ERROR(kLog, "can't open the display");
    return 1;
  }
  // The start blocked them in every thread; GLib's handlers take them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);

  gtk::GtkShell shell({.assets = page_asset, .icon_pngs = window_icon_pngs()});
  AppState state(status);
  state.service_client = service_client;
  shell.set_command_handler(command_handler(status));
  shell.set_run_event_handler([&](const RunEvent& event) { on_run_event(shell, state, event, steps); });
  desktop_setup(shell, state, *runtime);
  const int code = shell.run();
  (void)lock;
  return code;
}

}  // namespace quillet::shell
