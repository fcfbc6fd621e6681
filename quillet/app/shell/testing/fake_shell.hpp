// For tests: a shell that records what it is asked, in one ordered log
// shared with the test's own steps.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app/shell/shell.hpp"

namespace quillet::shell::testing {

// Requests become lines such as "show main" in the log, while windows, trays and failures live in
// public fields that a test sets beforehand and reads afterwards. Work for the window loop runs
// inside the call itself, so the log's order is the order of the calls.
class FakeShell final : public Shell {
 public:
  // Passing in a log lets other recorders write to the same list, which keeps one order across
  // them. Without one the shell gets its own.
  explicit FakeShell(std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>())
      : log(std::move(log)) {}

  std::shared_ptr<std::vector<std::string>> log;
  std::vector<WindowSpec> built;
  std::vector<std::string> labels;
  std::vector<std::string> refuse_destroy;  // labels whose destroy fails
  // An entry must equal the logged line exactly. It acts on the calls that go through op(), not on
  // build, destroy or the tray's.
  std::vector<std::string> fail_ops;        // "fullscreen main", "resizable main", …: these fail
  bool refuse_build = false;
  std::map<std::string, bool, std::less<>> fullscreen;
  std::vector<Monitor> monitor_list{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  std::map<std::string, Monitor, std::less<>> window_monitor;  // none: can't be told
  bool wayland = false;
  CommandHandler handler;
  std::map<std::string, Rect, std::less<>> rects;
  // Trays by id, as last set; `shown` is whether a tray host holds them.
  std::map<std::string, TraySpec, std::less<>> trays;
  bool refuse_tray = false;
  bool tray_host = true;

  base::Result<void> build_window(WindowSpec spec) override {
    note("build " + spec.label);
    if (refuse_build) return base::fail("no display");
    // The label is copied before the spec is moved away on the next line. A refused build gets
    // this far in the log but adds no window.
    labels.push_back(spec.label);
    built.push_back(std::move(spec));
    return {};
  }
  // A window exists while its label is in the list, so a test can add one without building it.
  bool exists(std::string_view label) override { return std::ranges::find(labels, label) != labels.end(); }
  base::Result<void> show(std::string_view l) override { return op("show", l); }
  base::Result<void> unminimize(std::string_view l) override { return op("unminimize", l); }
  base::Result<void> focus(std::string_view l) override { return op("focus", l); }
  base::Result<void> destroy(std::string_view label) override {
    note("destroy " + std::string(label));
    // A refused window keeps its label and still exists afterwards.
    if (std::ranges::find(refuse_destroy, label) != refuse_destroy.end()) return base::fail("refused");
    std::erase(labels, std::string(label));
    return {};
  }
  // Logs the request and leaves the label in place; destroy() is what removes a window here.
  base::Result<void> close(std::string_view l) override { return op("close", l); }
  // The text is dropped, so a test sees that a title was set but not which.
  base::Result<void> set_title(std::string_view l, std::string_view) override { return op("title", l); }
  base::Result<void> set_fullscreen(std::string_view l, bool on) override {
    auto done = op(on ? "fullscreen" : "unfullscreen", l);
    // The state changes just when the operation succeeded, so a failure listed in fail_ops leaves
    // is_fullscreen() as it was.
    if (done) fullscreen[std::string(l)] = on;
    return done;
  }
  base::Result<void> set_resizable(std::string_view l, bool on) override { return op(on ? "resizable" : "fixed", l); }
  base::Result<bool> is_fullscreen(std::string_view l) override {
    if (!exists(l)) return base::fail("no window {}", l);
    const auto it = fullscreen.find(l);
    // An existing window that was never switched counts as not fullscreen; an unknown one is an
    // error instead.
    return it != fullscreen.end() && it->second;
  }
  base::Result<std::vector<Monitor>> all_monitors() override { return monitor_list; }
  std::optional<Monitor> current_monitor(std::string_view l) override {
    const auto it = window_monitor.find(l);
    // A monitor set for a label counts only while that window exists.
    if (it == window_monitor.end() || !exists(l)) return std::nullopt;
    return it->second;
  }
  base::Result<void> warp_pointer(std::string_view l, std::int32_t x, std::int32_t y) override {
    // Fails before anything is logged, so on Wayland no "warp" line appears.
    if (wayland) return base::fail("moving the pointer isn't possible on Wayland");
    return op(("warp " + std::to_string(x) + " " + std::to_string(y)).c_str(), l);
  }
  void evaluate(std::string_view l, std::string_view script) override {
    note("evaluate " + std::string(l) + " " + std::string(script));
  }
  base::Result<std::vector<Rect>> monitors(std::string_view) override { return std::vector<Rect>{{0, 0, 1920, 1080}}; }
  base::Result<Rect> outer_rect(std::string_view) override { return Rect{}; }
  base::Result<void> set_outer_rect(std::string_view l, Rect r) override {
    rects[std::string(l)] = r;
    return op("rect", l);
  }
  std::vector<std::string> labels_with_prefix(std::string_view prefix) override {
    // Returns copies in the order the windows were added, so a caller may destroy windows while
    // walking through them.
    std::vector<std::string> found;
    for (const auto& l : labels) {
      if (l.starts_with(prefix)) found.push_back(l);
    }
    return found;
  }
  // The payload is left out of the log; tests see the label and the event's name.
  void emit(std::string_view label, std::string_view event, std::string_view) override {
    note("emit " + std::string(label) + " " + std::string(event));
  }
  // Runs the work at once on the caller's thread and reports it as taken, so the time limit plays
  // no part.
  bool on_loop(std::function<void()> f, std::chrono::milliseconds) override {
    f();
    return true;
  }
  bool post(std::function<void()> f) override {
    f();
    return true;
  }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  void set_run_event_handler(std::function<void(const RunEvent&)>) override {}
  void set_window_event_handler(std::function<void(const WindowEvent&)>) override {}
  void set_command_handler(CommandHandler h) override { handler = std::move(h); }

  base::Result<void> create_tray(TraySpec spec) override {
    note("tray " + spec.id);
    if (refuse_tray) return base::fail("no session bus");
    // The id is copied first, because moving the spec into the map takes its id along.
    auto id = spec.id;
    trays.insert_or_assign(std::move(id), std::move(spec));
    return {};
  }
  bool tray_exists(std::string_view id) override { return trays.contains(id); }
  // With tray_host off, a tray can exist without being shown.
  bool tray_shown(std::string_view id) override { return tray_host && trays.contains(id); }
  base::Result<void> set_tray_menu(std::string_view id, TrayMenu menu) override {
    return tray_op("tray menu", id, [&](TraySpec& t) { t.menu = std::move(menu); });
  }
  base::Result<void> set_tray_icon(std::string_view id, TrayImage image) override {
    return tray_op("tray icon", id, [&](TraySpec& t) { t.icon = std::move(image); });
  }
  base::Result<void> set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    return tray_op("tray tooltip", id, [&](TraySpec& t) { t.tooltip = tooltip; });
  }
  void remove_tray(std::string_view id) override {
    note("remove tray " + std::string(id));
    if (auto it = trays.find(id); it != trays.end()) trays.erase(it);
  }

 private:
  void note(std::string line) { log->push_back(std::move(line)); }
  // Logs the call first, then looks for the tray, so a call for a missing tray leaves its line and
  // returns an error without running the change.
  template <class F>
  base::Result<void> tray_op(const char* what, std::string_view id, F&& f) {
    note(std::string(what) + " " + std::string(id));
    auto it = trays.find(id);
    if (it == trays.end()) return base::fail("no tray {}", id);
    f(it->second);
    return {};
  }
  // The line that is logged is the same text that fail_ops is searched for: "title" on "main"
  // gives "title main".
  base::Result<void> op(const std::string& what, std::string_view label) {
    const std::string line = what + " " + std::string(label);
    note(line);
    if (std::ranges::find(fail_ops, line) != fail_ops.end()) return base::fail("{} failed", what);
    return {};
  }
};

}  // namespace quillet::shell::testing
