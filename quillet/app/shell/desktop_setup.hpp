// The desktop application's set-up on its shell: the tray, the host (in this
// process, or the host service's pipe), the host window and the status task;
// the tray's clicks; the command queue to the host service; and the watch
// with which a per-user copy gives way to an all-users installation.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillet/app/shell/desktop.hpp"
#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::shell {

// On the event loop as it starts. A tray that can't be made is logged and
// the application goes on without one: closing the host window then ends
// it.
void desktop_setup(Desktop& app);

void on_tray_icon_event(Desktop& app, const TrayIconEvent& event);

// Without a tray host, the host window's end is the application's end.
void on_window_event(Desktop& app, const WindowEvent& event);

// Raises the host window, or opens it when there is none.
void show_host_window(Desktop& app);

// Never waits; a command for a task that has ended is dropped.
void push_agent_command(base::Sender<service::ToAgent>& queue, service::ToAgent command);

// Pushes onto the host pipe's queue when the host link is the pipe; false
// otherwise. Takes the link mutex.
bool push_to_pipe(AppState& state, const service::ToAgent& command);

// Ends a waiting thread's wait early, for good.
class WatchStop {
 public:
  void stop();
  // Waits `d` on `clock`; false, at once, once stopped.
  bool wait(base::Clock& clock, base::Duration d);

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool stopped_ = false;  // guarded by mutex_
};

// The body of a per-user copy's watcher thread: every 15 s it asks whether
// the all-users service is installed, and once it is, the copy steps aside
// and asks the shell to exit with 0. It owns the single-instance lock.
void watch_all_users_install(Desktop& app, platform::FileLock lock, WatchStop& stop);

// That watcher on a thread of its own. Dropping it stops the thread and waits
// for it, so that it never reads a desktop that has gone.
class InstallWatch {
 public:
  InstallWatch(Desktop& app, platform::FileLock lock);
  ~InstallWatch();
  InstallWatch(const InstallWatch&) = delete;
  InstallWatch& operator=(const InstallWatch&) = delete;

 private:
  WatchStop stop_;
  std::thread thread_;
};

// Asks the service manager to start the host service; a failure is logged.
void start_service_or_warn(service::ServiceManager& services);

}  // namespace quillet::shell
