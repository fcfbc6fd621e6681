// The desktop application's view of its window shell: windows by label, the
// pages' events and commands, and the event loop's run events. The
// application's logic runs against this interface; the GTK shell is the real
// one and tests use a recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Size {
  int width = 0, height = 0;  // logical pixels
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A display as the shell describes it, in physical pixels: its area (which
// identifies it) and the part of it that panels leave free.
struct Monitor {
  Rect area;
  Rect work_area;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What a new window asks of the shell that makes it.
enum class NewWindowAction : std::uint8_t { Deny, Allow };
using NewWindowHandler = std::function<NewWindowAction(std::string_view url)>;

struct WindowSpec;
// A page's window.open() whose window the page keeps scripting: the
// WindowSpec of the window to make in the opener's web process, or none to
// refuse. Its `on_ready` runs once the new page is ready to be shown.
using PopupHandler = std::function<std::optional<WindowSpec>(std::string_view url)>;

struct WindowSpec {
  std::string label;
  std::string page;  // a path of the embedded pages ("index.html"), or "about:blank"
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  Rgba background;
  std::filesystem::path data_dir;      // the web view's own data and cache
  std::vector<std::string> scripts;    // main frame only, before the page's own
  bool decorated = true;
  NewWindowHandler on_new_window;      // none: every new window is refused
  bool title_follows_document = false;
  bool autoplay = false;               // media may play without a user gesture
  PopupHandler on_popup;               // none: window.open() gives no window
  std::function<void()> on_ready;      // a popup's, on the loop; none: shown at once
};

// The event loop asks to exit: with a code when the application asked,
// without one when its last window went. `prevent` keeps the loop running.
struct ExitRequested {
  std::optional<int> code;
  std::function<void()> prevent;
};
// Sent once, when the event loop is about to end.
struct Exit {};
using RunEvent = std::variant<ExitRequested, Exit>;

enum class WindowEventKind : std::uint8_t { CloseRequested, Destroyed, Focused, Resized };
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::Destroyed;
};

// A page's command: its name, its arguments (JSON text) and the label of the
// calling window. The answer is the value's JSON, or the error's.
struct Command {
  std::string name;
  std::string args_json;
  std::string label;
};
using CommandResult = std::expected<std::string, std::string>;
// Settles the page's call; once, from any thread.
using CommandReply = std::function<void(CommandResult)>;
// Answers at once or later through the reply.
using CommandHandler = std::function<void(const Command&, CommandReply)>;

// A handler that answers every command before it returns.
inline CommandHandler answer_now(std::function<CommandResult(const Command&)> f) {
  return [f = std::move(f)](const Command& command, const CommandReply& reply) { reply(f(command)); };
}

// A tray icon: its picture, tooltip and menu, and what it reports.
struct TrayImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
  friend bool operator==(const TrayImage&, const TrayImage&) = default;
};
struct TrayMenuItem {
  std::string id;  // what a menu event carries
  std::string label;
  bool enabled = true;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };
struct TrayClick {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};
struct TrayDoubleClick {
  MouseButton button = MouseButton::Left;
};
using TrayIconEvent = std::variant<TrayClick, TrayDoubleClick>;

struct TraySpec {
  std::string id;
  std::optional<TrayImage> icon;
  std::string tooltip;  // the first line is its title
  TrayMenu menu;
  bool menu_on_left_click = true;
  std::function<void(const TrayIconEvent&)> on_icon_event;  // on the event loop
  std::function<void(std::string_view id)> on_menu_event;    // on the event loop
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Hands the window's creation to the event loop; safe from any thread.
  [[nodiscard]] virtual base::Result<void> build_window(WindowSpec spec) = 0;

  [[nodiscard]] virtual bool exists(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> show(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> unminimize(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> focus(std::string_view label) = 0;
  // Without a close request: the page's close handler doesn't run.
  [[nodiscard]] virtual base::Result<void> destroy(std::string_view label) = 0;
  // Raises the close request, as the title bar's button does.
  [[nodiscard]] virtual base::Result<void> close(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> set_title(std::string_view label, std::string_view title) = 0;
  [[nodiscard]] virtual base::Result<void> set_fullscreen(std::string_view label, bool on) = 0;
  [[nodiscard]] virtual base::Result<void> set_resizable(std::string_view label, bool on) = 0;
  [[nodiscard]] virtual base::Result<bool> is_fullscreen(std::string_view label) = 0;
  // Every monitor, in the system's order.
  [[nodiscard]] virtual base::Result<std::vector<Monitor>> all_monitors() = 0;
  // The monitor holding most of the window; none when it can't be told.
  [[nodiscard]] virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
  // Moves the pointer to a point of the window's page, in physical pixels.
  [[nodiscard]] virtual base::Result<void> warp_pointer(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // Runs a script in the window's page, without waiting for it.
  virtual void evaluate(std::string_view label, std::string_view script) = 0;
  // The monitors' areas, the one holding the window first.
  [[nodiscard]] virtual base::Result<std::vector<Rect>> monitors(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<Rect> outer_rect(std::string_view label) = 0;
  [[nodiscard]] virtual base::Result<void> set_outer_rect(std::string_view label, Rect rect) = 0;
  [[nodiscard]] virtual std::vector<std::string> labels_with_prefix(std::string_view prefix) = 0;

  // Sends an event to every page of the label; `json` is the payload.
  virtual void emit(std::string_view label, std::string_view event, std::string_view json) = 0;
  // Runs `f` on the event loop and waits for it up to `bound`; false when it
  // didn't end in time (it may still run later). For plain threads: a task
  // of the runtime uses on_loop_async, which holds no thread while it waits.
  [[nodiscard]] virtual bool on_loop(std::function<void()> f, std::chrono::milliseconds bound) = 0;
  // Queues `f` for the event loop without waiting; safe from any thread.
  // False when the loop has ended: `f` is then dropped unrun, as it is when
  // the shell goes before its loop took it.
  virtual bool post(std::function<void()> f) = 0;
  // Asks the event loop to exit with `code`.
  virtual void exit(int code) = 0;

  virtual void set_run_event_handler(std::function<void(const RunEvent&)> handler) = 0;
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Trays by id; safe from any thread. A tray that can't be shown (no
  // session bus) fails to build.
  [[nodiscard]] virtual base::Result<void> create_tray(TraySpec spec) = 0;
  [[nodiscard]] virtual bool tray_exists(std::string_view id) = 0;
  // Whether a tray host shows it now.
  [[nodiscard]] virtual bool tray_shown(std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<void> set_tray_menu(std::string_view id, TrayMenu menu) = 0;
  [[nodiscard]] virtual base::Result<void> set_tray_icon(std::string_view id, TrayImage image) = 0;
  [[nodiscard]] virtual base::Result<void> set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
  virtual void remove_tray(std::string_view id) = 0;
};

}  // namespace quillet::shell
