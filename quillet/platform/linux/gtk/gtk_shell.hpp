// The window shell on GTK 3 and WebKitGTK: windows by label, each web view
// with its own data folder and context, the pages' scheme and bridge, and
// the run events of the GTK main loop. GTK runs on the thread that made the
// shell; the other methods may be called from any thread and hand their
// work to the loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "quillet/app/shell/shell.hpp"
#include "quillet/platform/linux/gtk/asset_scheme.hpp"
#include "quillet/platform/linux/sni/status_notifier_item.hpp"

namespace quillet::gtk {

struct GtkShellParts {
  AssetLookup assets;
  std::span<const std::span<const unsigned char>> icon_pngs;  // the window icon's sizes
  // How long a caller off the loop waits for the loop to take its work.
  std::chrono::milliseconds loop_bound = std::chrono::seconds(5);
  // A page whose process dies again this soon after it was loaded anew is
  // not loaded once more: a page that kills its process at once would load
  // for ever.
  std::chrono::milliseconds page_reload_spacing = std::chrono::seconds(10);
};

class GtkShell final : public shell::Shell {
 public:
  // Takes the calling thread as GTK's; gtk_init must have succeeded on it.
  explicit GtkShell(GtkShellParts parts);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the loop until the exit; SIGTERM, SIGINT and SIGHUP ask for exit(0).
  // The exit status.
  [[nodiscard]] int run();

  base::Result<void> build_window(shell::WindowSpec spec) override;
  bool exists(std::string_view label) override;
  base::Result<void> show(std::string_view label) override;
  base::Result<void> unminimize(std::string_view label) override;
  base::Result<void> focus(std::string_view label) override;
  base::Result<void> destroy(std::string_view label) override;
  base::Result<void> close(std::string_view label) override;
  base::Result<void> set_title(std::string_view label, std::string_view title) override;
  base::Result<void> set_fullscreen(std::string_view label, bool on) override;
  base::Result<void> set_resizable(std::string_view label, bool on) override;
  base::Result<bool> is_fullscreen(std::string_view label) override;
  base::Result<std::vector<shell::Monitor>> all_monitors() override;
  std::optional<shell::Monitor> current_monitor(std::string_view label) override;
  base::Result<void> warp_pointer(std::string_view label, std::int32_t x, std::int32_t y) override;
  void evaluate(std::string_view label, std::string_view script) override;
  base::Result<std::vector<shell::Rect>> monitors(std::string_view label) override;
  base::Result<shell::Rect> outer_rect(std::string_view label) override;
  base::Result<void> set_outer_rect(std::string_view label, shell::Rect rect) override;
  std::vector<std::string> labels_with_prefix(std::string_view prefix) override;
  void emit(std::string_view label, std::string_view event, std::string_view json) override;
  bool on_loop(std::function<void()> f, std::chrono::milliseconds bound) override;
  bool post(std::function<void()> f) override;
  void exit(int code) override;
  void set_run_event_handler(std::function<void(const shell::RunEvent&)> handler) override;
  void set_window_event_handler(std::function<void(const shell::WindowEvent&)> handler) override;
  void set_command_handler(shell::CommandHandler handler) override;
  base::Result<void> create_tray(shell::TraySpec spec) override;
  bool tray_exists(std::string_view id) override;
  bool tray_shown(std::string_view id) override;
  base::Result<void> set_tray_menu(std::string_view id, shell::TrayMenu menu) override;
  base::Result<void> set_tray_icon(std::string_view id, shell::TrayImage image) override;
  base::Result<void> set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  void remove_tray(std::string_view id) override;

  // What tests and probes look at: a window's title and whether it has the
  // window manager's frame.
  struct WindowLook {
    std::string title;
    bool decorated = true;
  };
  [[nodiscard]] std::optional<WindowLook> look(std::string_view label);
  // On the loop thread: runs a script in the window's page and hands its
  // value as text (none for an error, a value that isn't one or no such
  // window) to `done`, later, on the loop.
  void evaluate_text(std::string_view label, std::string_view script,
                     std::function<void(std::optional<std::string>)> done);

  struct Window;
  // The loop's sources that name the shell, kept so that none outlives it.
  class Queue;

 private:
  friend struct GtkShellCallbacks;
  // Runs `f` on the loop thread and returns what it gave, or fails, without
  // ever running it, when the loop doesn't take it within the bound or has
  // ended.
  base::Result<void> loop_call(std::function<base::Result<void>()> f);
  struct LoopCall;
  // Once the loop has ended: fails every call waiting for it, and later ones
  // at once.
  void end_queued_calls();
  template <class F>
  base::Result<void> with_tray(std::string_view id, F&& f);
  template <class F>
  base::Result<void> with_window(std::string_view label, F&& f);
  void exit_on_loop(int code);
  void window_destroyed(Window* window);
  // Puts the view in a new window under the WindowSpec's label; loads its
  // page, or waits for a popup's "ready-to-show".
  Window* add_window(shell::WindowSpec spec, struct _WebKitWebView* view, bool load);
  // The web engine's page process of a window ended.
  void page_process_ended(Window* window, int reason);
  // A page's "window:*" operation on its own window, or none for another name.
  std::optional<shell::CommandResult> window_command(Window* window, std::string_view name);
  void handle_command(Window* window, const shell::Command& command, void* reply, void* js_context);
  void start_drag(Window* window);

  GtkShellParts parts_;
  const std::thread::id loop_thread_;
  std::shared_ptr<Queue> queue_;
  // What the web engine's late callbacks hold: null once the shell has gone.
  std::shared_ptr<GtkShell*> self_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::function<void(const shell::RunEvent&)> run_handler_;         // loop thread
  std::function<void(const shell::WindowEvent&)> window_handler_;   // loop thread
  std::mutex command_mutex_;
  shell::CommandHandler command_handler_;  // guarded by command_mutex_
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // loop thread
  std::map<std::string, std::unique_ptr<platform::sni::StatusNotifierItem>, std::less<>> trays_;  // loop thread
  std::mutex calls_mutex_;
  bool loop_ended_ = false;                              // guarded by calls_mutex_
  std::vector<std::weak_ptr<LoopCall>> queued_calls_;  // guarded by calls_mutex_
  bool exiting_ = false;  // loop thread
  int exit_code_ = 0;     // loop thread
};

}  // namespace quillet::gtk
