#include "quillet/app/shell/run_shell.hpp"

#include <csignal>

#include <gtk/gtk.h>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/console_mode.hpp"
#include "quillet/app/shell/host_window.hpp"
#include "quillet/app/shell/mode_switch.hpp"
#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kLog{"quillet_lib"};

std::function<void(gtk::GtkShell&)>& ready_hook() {
  static std::function<void(gtk::GtkShell&)> hook;
  return hook;
}

// What the application sets up on its shell at the start; for now the host
// window alone.
void desktop_setup(Shell& shell, AppState& state, const std::filesystem::path& runtime) {
  show_host_window(shell, state, runtime);
}

}  // namespace

void set_shell_ready_hook(std::function<void(gtk::GtkShell&)> hook) { ready_hook() = std::move(hook); }

int run_shell(platform::FileLock lock, SharedStatus status, bool service_client, bool console, ExitSteps steps) {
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
  base::Runtime& rt = base::Runtime::shared();
  ShellApp app{.shell = shell,
               .state = state,
               .runtime_dir = *runtime,
               .runtime = rt.executor(),
               .blocking = rt.blocking_executor(),
               .spawn_job = spawn_thread};
  app::console::ConsoleAddress console_address;
  const app::console::ConsoleApp console_app =
      make_console_app(state, rt.executor(), rt.blocking_executor(), config::store());
  app.console_address = &console_address;
  app.console_app = &console_app;
  shell.set_command_handler(invoke_handler(app));
  shell.set_window_event_handler([&](const WindowEvent& event) {
    on_main_window_event(shell, state, event, [](std::filesystem::path dir) { spawn_remove(std::move(dir)); });
  });
  shell.set_run_event_handler([&](const RunEvent& event) { on_run_event(shell, state, event, steps); });
  desktop_setup(shell, state, *runtime);
  if (console) enter_console_mode(app);
  if (ready_hook()) ready_hook()(shell);
  const int code = shell.run();
  (void)lock;
  return code;
}

}  // namespace quillet::shell
