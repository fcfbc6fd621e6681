// The window tests' fixture: the shipped skin over a ManualUiLoop, recorded
// tasks, boxes, links and programs, and a folder for the program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "quillet/base/clock.hpp"
#include "sorvel/base/testing/manual_ui_loop.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/window/main_window.hpp"
#include "sorvel/window/video_bg.hpp"

namespace sorvel::window::testing {

using namespace std::chrono_literals;
using base::testing::read_text;
using base::testing::TempDir;

// Records the flows started, and keeps their bodies for a test to run.
class RecordingTasks final : public TaskStarter {
 public:
  void Start(Task task, std::function<void(std::stop_token)> body) override {
    started.push_back(task);
    bodies.emplace_back(task, std::move(body));
  }
  bool StopAll(std::chrono::milliseconds) override { return true; }
  std::vector<Task> started;
  std::vector<std::pair<Task, std::function<void(std::stop_token)>>> bodies;
};

class FakeHost final : public WindowHost {
 public:
  void SetTitle(const std::string& t) override { title = t; }
  void MoveTo(int x, int y) override { position = {x, y}; }
  std::pair<int, int> Position() const override { return position; }
  void MakeWay(bool away) override { madeWay.push_back(away); }
  std::string title;
  std::vector<bool> madeWay;
  std::pair<int, int> position{100, 100};
};

// The program's skin, with its language file replaceable.
class TestSkin final : public skin::SkinSource {
 public:
  std::optional<std::string> Read(std::string_view path) const override {
    if (path == "lang/zh_CN/gdstrings.ini" && language) return *language;
    auto bytes = zip.Read(path);
    if (bytes && edit_layout && path.ends_with(skin::kLayoutFile)) *bytes = edit_layout(*bytes);
    return bytes;
  }
  bool embedded() const override { return true; }
  skin::MemoryZip zip = skin::MemoryZip::Open(skin::embedded_skin_zip()).value();
  std::optional<std::optional<std::string>> language;  // set: this file (or none) instead
  std::function<std::string(std::string)> edit_layout;  // changes the window's layout
};

struct WindowTest : ::testing::Test {
  // Nothing listens on the discard port: Config.ini falls back to the
  // built-in text at once.
  WindowTest() {
    state.endpoints.contentBase = "http://127.0.0.1:9";
    // The start-up's desktop entry stays out of the user's desktop.
    ::setenv("HOME", exe.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (exe.path() / "config").c_str(), 1);
    // A tmp folder beside the program: installed, no first-run move.
    std::filesystem::create_directories(exe.path() / "tmp");
  }

  TempDir exe;
  quillet::base::ManualClock clock;
  base::testing::ManualUiLoop loop{clock};
  base::RecordedMessageBoxes boxes;
  engine::LauncherState state;
  engine::UiPort port{loop, boxes};
  RecordingTasks recording;
  base::LauncherLog log{exe.folder(), clock};
  FakeHost host;
  TestSkin source;
  std::vector<std::string> opened;  // web links
  int exit_code = -1;
  // Compatibility settings naming the game's program, removed by the repair.
  struct Layers final : engine::CompatLayerStore {
    std::vector<std::string> names;
    std::vector<std::string> ValueNames() override { return names; }
    bool DeleteValue(const std::string&) override { return true; }
  } layers;
  std::vector<std::pair<std::vector<std::string>, std::string>> spawned;
  std::unique_ptr<MainWindow> window;

  void Open(TaskStarter* tasks = nullptr) {
    window = std::make_unique<MainWindow>(
        source, WindowDeps{.state = state,
                           .port = port,
                           .tasks = tasks != nullptr ? *tasks : recording,
                           .log = log,
                           .host = &host,
                           .exe_path = exe / "Sorvel",
                           .exit_process = [this](int code) { exit_code = code; },
                           .compat_layers = &layers,
                           .open_url = [this](const std::string& url) { opened.push_back(url); },
                           .tools_archive = {},
                           .spawn_detached = [this](const std::vector<std::string>& argv, const std::string& folder) {
                             spawned.emplace_back(argv, folder);
                             return true;
                           },
                           .clock = &clock});
    ASSERT_TRUE(window->Build());
    window->OnWindowReady();
    // Config.ini's worker, here at once: the window carries on after it.
    for (auto& [task, body] : recording.bodies) {
      if (task == Task::kLoadConfig) body({});
    }
    std::erase_if(recording.bodies, [](const auto& b) { return b.first == Task::kLoadConfig; });
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (window->loading_config() && std::chrono::steady_clock::now() < give_up) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(window->loading_config());
    // The background video's download fails at once here; its log lines end first.
    if (auto* video = dynamic_cast<VideoBg*>(find("single_bg"))) video->Stop();
    loop.drain();
    recording.started.clear();
  }
  skin::ControlTree& tree() { return window->tree(); }
  skin::Control* find(std::string_view name) { return tree().Find(name); }
  bool visible(std::string_view name) { return skin::ControlTree::IsVisible(find(name)); }
  bool click(std::string_view name) {
    skin::Control* c = find(name);
    EXPECT_NE(c, nullptr) << name;
    return tree().Click(c, c->rect().left + 1, c->rect().top + 1);
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(read_text(exe / "download.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs each started flow's body on a thread of its own.
class ThreadTasks final : public TaskStarter {
 public:
  void Start(Task task, std::function<void(std::stop_token)> body) override {
    if (task == Task::kLoadConfig) return body({});  // at once, as the window tests expect, and not counted
    ++started;
    // The start-up worker is tested on its own; these tests set the game up.
    if (task == Task::kRunStartup) {
      ++ended;
      return;
    }
    threads.emplace_back([this, body = std::move(body)](std::stop_token st) {
      body(st);
      ++ended;
    });
  }
  bool StopAll(std::chrono::milliseconds) override { return true; }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
};

}  // namespace sorvel::window::testing
