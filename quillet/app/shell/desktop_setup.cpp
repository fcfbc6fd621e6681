/*
 * Puts the desktop application together and reacts to its events. `desktop_setup` makes the tray,
 * listens for an installer's quit request, links to a host through the service's pipe or in this
 * process, shows the host window and starts the status task. Tray and window events then raise
 * existing windows or post work to the executor. The current link lives in `host_link` under
 * `link_mutex`, where `push_to_pipe` finds it. An `InstallWatch` runs beside all this on its own
 * thread and makes this copy give way once the service is installed for all users.
 */
#include "quillet/app/shell/desktop_setup.hpp"

#include <thread>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/service/clip_pipe_client.hpp"
#include "quillet/app/service/clip_pipe_server.hpp"
#include "quillet/app/service/host_pipe_client.hpp"
#include "quillet/app/service/host_pipe_server.hpp"
#include "quillet/app/service/quit_event.hpp"
#include "quillet/app/host/gate/settings_commands.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/host_window.hpp"
#include "quillet/app/shell/run_events.hpp"
#include "quillet/app/shell/status_task.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/platform/linux/logind/sessions.hpp"

namespace quillet::shell {
namespace {

using namespace std::chrono_literals;

const base::log::Target kSetupLog{"quillet_lib"};
constexpr base::Duration kInstallCheckEvery = 15s;
// The longest that the install watch waits for `quit_app` on the loop before it goes on.
constexpr std::chrono::milliseconds kQuitAppBound = 5s;
// The user answers the question to step aside within this, or the
// application goes without waiting for the answer.
constexpr std::chrono::milliseconds kYieldBound = 10min;

// Results are ignored so that a failed step doesn't keep the next from being tried. Focus comes
// last, when the window should be visible.
void raise_window(Shell& shell, std::string_view label) {
  (void)shell.unminimize(label);
  (void)shell.show(label);
  (void)shell.focus(label);
}

// A missing tray isn't fatal: the application runs on, and `on_window_event` then quits when the
// host window is closed. Creation alone doesn't count, as without a StatusNotifierWatcher the icon
// exists but isn't shown.
void make_tray(Desktop& app) {
  TraySpec spec{
      .id = std::string(kTrayId),
      .tooltip = std::string(kTrayTitle),
      .menu = build_tray(app.parts.language()),
      .menu_on_left_click = false,
      .on_icon_event = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); },
      .on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); },
  };
  // Without pixels the spec keeps no icon, rather than an empty image.
  if (const TrayImage& image = tray_icon_image(); !image.rgba.empty()) spec.icon = image;
  if (auto made = app.shell.create_tray(std::move(spec)); !made) {
    QLOG_INFO(kSetupLog, "no tray: {}", made.error());
  } else if (app.shell.tray_shown(kTrayId)) {
    return;
  } else {
    QLOG_INFO(kSetupLog, "no tray: no StatusNotifierWatcher");
  }
  QLOG_INFO(kSetupLog, "closing the host window quits");
}

// The status is marked as a disconnected service link before anything is started, so the pipe
// client's later updates aren't overwritten by it.
void start_service_client(Desktop& app) {
  const bool autostart = app.parts.autostart_setting;
  app.state.status.modify([&](StatusValue& v) { v.service = ServiceLink{.connected = false, .running = false, .autostart = autostart}; });
  // The start runs as a background job, and the pipe client doesn't wait for its outcome.
  app.parts.spawn_job([services = app.parts.services] { start_service_or_warn(*services); });
  auto [sender, receiver] = base::unbounded_channel<service::ToAgent>(app.parts.executor);
  base::TaskHandle task = base::spawn(
      app.parts.executor,
      app.parts.host_pipe_client(app.state.status, std::move(receiver), [&shell = app.shell](int code) { shell.exit(code); }),
      "host pipe");
  // Declared outside the locked block, so that a link being replaced is destroyed after
  // `link_mutex` is released: ending its task or host must not happen under the lock.
  std::optional<HostLink> old;
  {
    std::lock_guard lock(app.state.link_mutex);
    old = std::exchange(app.state.host_link, PipeLink{std::move(sender), std::move(task)});
  }
  if (app.parts.clip_pipe_client) {
    app.clip_pipe = base::spawn(app.parts.executor, app.parts.clip_pipe_client(), "clip pipe");
  }
}

// The host is started before the lock is taken, and a replaced link is again destroyed after it is
// released.
void start_own_host(Desktop& app) {
  host::HostHandle handle = app.parts.start_host(app.state.status, app.state.host_slot);
  std::optional<HostLink> old;
  {
    std::lock_guard lock(app.state.link_mutex);
    old = std::exchange(app.state.host_link, InProcessLink{std::move(handle)});
  }
}

}  // namespace

// The lambdas keep a reference to `services`, so it must outlive the parts and the tasks made from
// them.
DesktopParts process_desktop_parts(service::ServiceManager& services, service::InstallRecords& records,
                                   std::filesystem::path runtime_dir, BackgroundJobs& jobs) {
  // Looked up once, so that both pipe paths and the quit socket are derived from the same session.
  const std::string session = platform::logind::this_session();
  return {
      .services = &services,
      .records = &records,
      .store = &config::store(),
      .clock = &base::system_clock(),
      .executor = base::Runtime::shared().executor(),
      .runtime_dir = runtime_dir,
      .session = session,
      .autostart_setting = config::settings().autostart,
      .language = [] { return config::resolve_ui_language(); },
      .start_host =
          [](const SharedStatus& status, std::shared_ptr<link::host::SavedCode> slot) {
            // The cell is made from the shared status's host part, which is how the host in this
            // process reports to the windows and the tray.
            return host::start(std::make_shared<link::host::StatusCell>(status.host_part()), std::move(slot));
          },
      .open_host_window = [](Desktop& app) { show_host_window(app.shell, app.state, app.parts.runtime_dir); },
      .open_console_window =
          [](Desktop& app) { open_console_window(app.shell, app.state, app.parts.runtime_dir); },
      .spawn_job = jobs.starter(),
      .renew_pairing =
          [](const std::shared_ptr<link::host::HostHandler>& handler, bool forget) {
            // Without a handler there is no host to renew, and the call does nothing.
            if (handler) host::renew_pairing_code(handler->pairing(), forget);
          },
      .set_lock_on_end =
          [](SharedStatus& status, bool on) {
            link::host::StatusCell cell = status.host_part();
            host::set_lock_on_end(cell, on);
          },
      .host_pipe_client =
          [&services, path = service::host_pipe_path(runtime_dir, session)](
              SharedStatus status, base::Receiver<service::ToAgent> commands, std::function<void(int)> exit) {
            service::HostPipeClient client{
                .path = path,
                .probe = [&services] { return services.probe_service_state(); },
                .blocking = base::Runtime::shared().blocking_executor(),
                .exit = std::move(exit),
            };
            return service::run_host_pipe_client(std::move(status), std::move(commands), std::move(client));
          },
      .clip_pipe_client =
          [path = service::clip_pipe_path(runtime_dir, session)] {
            return service::run_clip_pipe_client(service::process_clip_pipe_client(path));
          },
  };
}

void desktop_setup(Desktop& app) {
  make_tray(app);
  app.quit_listener = base::spawn(
      app.parts.executor,
      service::wait_installer_quit(service::quit_socket_path(app.parts.runtime_dir, app.parts.session),
                                   [&shell = app.shell] { shell.exit(0); }),
      "quit listener");
  // One of the two links is set up before the host window is shown, so `host_link` is filled by
  // the time the window opens.
  if (app.state.service_client) {
    start_service_client(app);
  } else {
    start_own_host(app);
  }
  show_host_window(app);
  app.status_task = base::spawn(app.parts.executor,
                                status_task(app.shell, app.state.status.subscribe(app.parts.executor), app.parts.language,
                                            *app.parts.clock),
                                "status");
}

// In console mode a left click raises the console or opens it. A left double click shows the host
// window in either mode.
void on_tray_icon_event(Desktop& app, const TrayIconEvent& event) {
  if (const auto* click = std::get_if<TrayClick>(&event)) {
    // A click arrives as a press and a release; acting on the release alone keeps it from counting
    // twice.
    if (click->button != MouseButton::Left || click->state != ButtonState::Up) return;
    if (!app.state.status.read([](const StatusValue& v) { return v.console_mode; })) return;
    if (app.shell.exists(kConsoleLabel)) {
      raise_window(app.shell, kConsoleLabel);
      return;
    }
    // Of two quick clicks, the first finds false, sets true and opens the window; the second finds
    // true and returns. `open_console_window` clears the flag.
    if (app.state.console_opening.exchange(true)) return;
    boost::asio::post(app.parts.executor, [&app] { app.parts.open_console_window(app); });
    return;
  }
  // Whatever isn't a click is taken for a double click; with a third kind of event `std::get`
  // would throw.
  if (std::get<TrayDoubleClick>(event).button == MouseButton::Left) show_host_window(app);
}

void on_window_event(Desktop& app, const WindowEvent& event) {
  if (event.label != kHostLabel || event.kind != WindowEventKind::Destroyed) return;
  // While the tray is shown the application lives on without its window, since the tray can bring
  // it back. During an exit already under way no second one is started.
  if (app.state.app_exiting || app.shell.tray_shown(kTrayId)) return;
  // Not from within the window's own teardown: the web engine still finishes
  // it on the loop.
  boost::asio::post(app.parts.executor, [&app] { quit_application(app); });
}

// The check keeps the rule that `open_host_window` is called only when no host window exists.
void show_host_window(Desktop& app) {
  if (app.shell.exists(kHostLabel)) {
    raise_window(app.shell, kHostLabel);
    return;
  }
  app.parts.open_host_window(app);
}

// Doesn't wait, so it can be called with `link_mutex` held, as `push_to_pipe` does.
void push_agent_command(base::Sender<service::ToAgent>& queue, service::ToAgent command) {
  (void)queue.try_send(std::move(command));
}

// False means that there is no link or that the host runs in this process, so the caller has to
// act on it directly. True means that a pipe link exists, not that the service has received the
// command.
bool push_to_pipe(AppState& state, const service::ToAgent& command) {
  std::lock_guard lock(state.link_mutex);
  auto* pipe = state.host_link ? std::get_if<PipeLink>(&*state.host_link) : nullptr;
  if (pipe == nullptr) return false;
  push_agent_command(pipe->commands, command);
  return true;
}

void WatchStop::stop() {
  {
    // Set under the mutex, so that it can't fall between the waiter's check of `stopped_` and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

// Returns true when the full time has passed and false once stopped, even if the stop came before
// the call. The deadline is fixed up front, so spurious wake-ups don't lengthen the wait.
bool WatchStop::wait(base::Clock& clock, base::Duration d) {
  std::unique_lock lock(mutex_);
  const base::TimePoint until = clock.now() + d;
  while (!stopped_) {
    if (base::ClockCondition::wait_on(clock, wake_, lock, until) == std::cv_status::timeout) break;
  }
  return !stopped_;
}

void watch_all_users_install(Desktop& app, platform::FileLock lock, WatchStop& stop) {
  for (;;) {
    if (!stop.wait(*app.parts.clock, kInstallCheckEvery)) return;
    auto installed = app.parts.services->service_is_installed();
    // A failed query counts as not installed and is repeated after the next 15 s.
    if (installed && *installed) break;
  }
  QLOG_INFO(kSetupLog, "Quillet got installed for all users, this copy steps aside");
  // Set first, so that a host window destroyed from here on doesn't start a quit of its own in
  // `on_window_event`.
  app.state.app_exiting = true;
  app.state.release_link();
  app.parts.store->step_aside();
  (void)app.shell.on_loop([&shell = app.shell] { quit_app(shell); }, kQuitAppBound);
  // Gives up the lock before the question, which may stay open for up to ten minutes.
  lock = platform::FileLock();
  // Its question is a window: asked on the loop, which still runs.
  (void)app.shell.on_loop([records = app.parts.records] { records->yield_to_all_users_install(); }, kYieldBound);
  app.shell.exit(0);
}

// The thread uses `stop_` at once, so `stop_` must be declared before `thread_`. `app` has to
// outlive this object.
InstallWatch::InstallWatch(Desktop& app, platform::FileLock lock)
    : thread_([this, &app, lock = std::move(lock)]() mutable {
        watch_all_users_install(app, std::move(lock), stop_);
      }) {}

// The stop cuts short only the wait between checks. Once stepping aside has begun, the join lasts
// until it is finished.
InstallWatch::~InstallWatch() {
  stop_.stop();
  thread_.join();
}

// A failure is only logged: the application stays a client of the service and shows it as not
// connected.
void start_service_or_warn(service::ServiceManager& services) {
  if (auto started = services.start_installed_service(); !started) {
    QLOG_WARN(kSetupLog, "can't start the Quillet service: {}", started.error());
  }
}

}  // namespace quillet::shell
