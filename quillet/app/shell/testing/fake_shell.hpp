// For tests: a shell that records what it is asked, in one ordered log
// shared with the test's own steps.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/app/shell/shell.hpp"

namespace quillet::shell::testing {

class FakeShell final : public Shell {
 public:
  explicit FakeShell(std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>())
      : log(std::move(log)) {}

  std::shared_ptr<std::vector<std::string>> log;
  std::vector<WindowSpec> built;
  std::vector<std::string> labels;
  std::vector<std::string> refuse_destroy;  // labels whose destroy fails
  bool refuse_build = false;

  base::Result<void> build_window(WindowSpec spec) override {
    note("build " + spec.label);
    if (refuse_build) return base::fail("no display");
    labels.push_back(spec.label);
    built.push_back(std::move(spec));
    return {};
  }
  bool exists(std::string_view label) override { return std::ranges::find(labels, label) != labels.end(); }
  base::Result<void> show(std::string_view l) override { return op("show", l); }
  base::Result<void> unminimize(std::string_view l) override { return op("unminimize", l); }
  base::Result<void> focus(std::string_view l) override { return op("focus", l); }
  base::Result<void> destroy(std::string_view label) override {
    note("destroy " + std::string(label));
    if (std::ranges::find(refuse_destroy, label) != refuse_destroy.end()) return base::fail("refused");
    std::erase(labels, std::string(label));
    return {};
  }
  base::Result<void> close(std::string_view l) override { return op("close", l); }
  base::Result<void> set_title(std::string_view l, std::string_view) override { return op("title", l); }
  base::Result<void> set_fullscreen(std::string_view l, bool) override { return op("fullscreen", l); }
  base::Result<void> set_resizable(std::string_view l, bool) override { return op("resizable", l); }
  base::Result<std::vector<Rect>> monitors(std::string_view) override { return std::vector<Rect>{{0, 0, 1920, 1080}}; }
  base::Result<Rect> outer_rect(std::string_view) override { return Rect{}; }
  base::Result<void> set_outer_rect(std::string_view l, Rect) override { return op("rect", l); }
  std::vector<std::string> labels_with_prefix(std::string_view prefix) override {
    std::vector<std::string> found;
    for (const auto& l : labels) {
      if (l.starts_with(prefix)) found.push_back(l);
    }
    return found;
  }
  void emit(std::string_view label, std::string_view event, std::string_view) override {
    note("emit " + std::string(label) + " " + std::string(event));
  }
  bool on_loop(std::function<void()> f, std::chrono::milliseconds) override {
    f();
    return true;
  }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  void set_run_event_handler(std::function<void(const RunEvent&)>) override {}
  void set_window_event_handler(std::function<void(const WindowEvent&)>) override {}
  void set_command_handler(CommandHandler) override {}

 private:
  void note(std::string line) { log->push_back(std::move(line)); }
  base::Result<void> op(const char* what, std::string_view label) {
    note(std::string(what) + " " + std::string(label));
    return {};
  }
};

}  // namespace quillet::shell::testing
