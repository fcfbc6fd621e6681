#include "quillet/app/shell/run_shell.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <gtk/gtk.h>

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/console_mode.hpp"
#include "quillet/app/shell/desktop_setup.hpp"
#include "quillet/app/shell/mode_switch.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/app/update/update_worker.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/platform/linux/process/same_path.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/platform/linux/gtk/rendering_path.hpp"
#include "quillet/platform/linux/process/child_processes.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kLog{"quillet_lib"};

std::function<void(gtk::GtkShell&)>& ready_hook() {
  static std::function<void(gtk::GtkShell&)> hook;
  return hook;
}

// Runs the loop, through which the web engine's helper processes learn of
// their windows' end, until they have gone or kExitRemoveLimit has passed.
void wait_for_web_helpers() {
  const auto deadline = std::chrono::steady_clock::now() + kExitRemoveLimit;
  while (!platform::live_children("WebKit").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      QLOG_WARN(kLog, "the web engine's helpers outlived their windows");
      return;
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// This process's arguments, for a restart into an updated program file.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(std::move(arg));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Once the loop has ended in order: the updated program file in place of
// this process, with the same arguments.
void restart_into(const std::filesystem::path& program, std::vector<std::string> args) {
  std::fflush(nullptr);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  ::execv(pointers[0], pointers.data());
  QLOG_ERROR(kLog, "can't start the updated program: {}", std::strerror(errno));
}

}  // namespace

void set_shell_ready_hook(std::function<void(gtk::GtkShell&)> hook) { ready_hook() = std::move(hook); }

int run_shell(platform::FileLock lock, SharedStatus status, DesktopRole role, ExitSteps steps) {
  auto runtime = platform::runtime_dir();
  if (!runtime) {
    QLOG_ERROR(kLog, "no runtime folder: {:#}", runtime.error());
    return 1;
  }
  gtk::choose_rendering_path();
  if (!gtk_init_check(nullptr, nullptr)) {
    QLOG_ERROR(kLog, "can't open the display");
    return 1;
  }

  // The pages' data folders go once the web engine's helper processes have:
  // until then they may still write there, and would make a folder anew.
  std::vector<std::filesystem::path> data_dirs;
  ExitSteps in_order = steps;
  in_order.remove_dir = [&data_dirs](const std::filesystem::path& dir, base::Duration) { data_dirs.push_back(dir); };
  gtk::GtkShell shell({.assets = page_asset, .icon_pngs = window_icon_pngs()});
  // The start blocked them in every thread; from here the shell's own
  // handlers take them, and one that came earlier waited for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  AppState state(status);
  state.service_client = role.service_client;
  base::Runtime& rt = base::Runtime::shared();
  // The update worker, when a release list is named; it ends with the
  // process.
  std::atomic<bool> restart{false};
  std::optional<update::AttachedWorker> updates;
  auto program = platform::current_exe();
  if (program) {
    updates = update::attach_update_worker(status, {.feed = config::settings().update_feed,
                                                    .program = *program,
                                                    .restart = [&shell, &restart] {
                                                      restart = true;
                                                      shell.exit(0);
                                                    }});
  }
  if (updates) state.update_worker = std::move(updates->link);
  const std::vector<std::string> arguments = own_arguments();
  // The desktop's blocking jobs (a start of the service, a settings file, a
  // browser's start), all waited for once the loop has ended.
  BackgroundJobs jobs;
  Desktop desktop{shell, state, process_desktop_parts(*role.services, *role.records, *runtime, jobs)};
  ShellApp app{.shell = shell,
               .state = state,
               .runtime_dir = *runtime,
               .runtime = rt.executor(),
               .blocking = rt.blocking_executor(),
               .clipboard = clipboard::process_clipboard_facility(),
               .files = rt.files_executor(),
               .push_agent = [&state](const service::ToAgent& command) { return push_to_pipe(state, command); },
               .spawn_job = jobs.starter(),
               .tray_action = [&desktop](std::string_view id) { on_tray_menu_event(desktop, id); }};
  app::console::ConsoleAddress console_address;
  const app::console::ConsoleApp console_app =
      make_console_app(state, rt.executor(), rt.blocking_executor(), config::store());
  desktop.commands = &app;
  app.console_address = &console_address;
  app.console_app = &console_app;
  shell.set_command_handler(invoke_handler(app));
  shell.set_window_event_handler([&](const WindowEvent& event) {
    on_main_window_event(shell, state, event, [](std::filesystem::path dir) { spawn_remove(std::move(dir)); });
    on_window_event(desktop, event);
  });
  shell.set_run_event_handler([&](const RunEvent& event) { on_run_event(shell, state, event, in_order); });
  desktop_setup(desktop);
  // The watcher owns the lock from here; it stops before the desktop goes.
  std::optional<InstallWatch> install_watch;
  if (role.per_user) install_watch.emplace(desktop, std::move(lock));
  if (role.console) enter_console_mode(app);
  if (ready_hook()) ready_hook()(shell);
  const int code = shell.run();
  desktop.status_task.cancel();
  desktop.clip_pipe.cancel();
  jobs.join();
  shell.set_window_event_handler({});
  for (const auto& label : shell.labels_with_prefix("")) (void)shell.destroy(label);
  wait_for_web_helpers();
  for (const auto& dir : data_dirs) steps.remove_dir(dir, kExitRemoveLimit);
  clipboard::end_pasting();
  // Work still on the shared runtime (the console socket's listener, a
  // command's task, a status pass) holds references to this function's
  // state: the process ends here, before that state goes, as the host and
  // quillet-console end theirs.
  if (restart && program) restart_into(*program, arguments);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quillet::shell
