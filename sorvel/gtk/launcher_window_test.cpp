// The launcher itself under an Xvfb of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "sorvel/base/md5.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/gtk/startup.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/testing/child_output.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one step may take on a loaded two-core machine: the launcher's start,
// a picture, a download. Only a hang takes longer.
constexpr auto kBound = 60s;

struct Output {
  int code = -1;
  std::string text;
};

Output run(const std::vector<std::string>& argv) {
  auto child = platform::spawn(argv, {.pipe_output = true});
  if (!child) return {};
  Output out;
  out.text = platform::testing::read_all(child->output_fd.get(), kBound);
  out.code = platform::wait_exit(child->pid, kBound).value_or(std::nullopt).value_or(-1);
  return out;
}

// A PPM (P6) from xshot.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
    return {p[0], p[1], p[2]};
  }
};

Picture read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  Picture p;
  in >> magic >> p.width >> p.height >> max;
  in.get();
  p.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return p;
}


// What a picture of the launcher's window shows of the panel's state: the
// status line under the zone's title (its gold text, how far right it
// reaches) and the selected zone card's yellow.
struct PanelInPicture {
  int status_pixels = 0, status_right = -1, zone_yellow = 0, box_yellow = 0;
};

PanelInPicture read_panel(const Picture& shot) {
  PanelInPicture p;
  if (shot.width != 650 || shot.height != 403) return p;
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want, int tolerance) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > tolerance) return false;
    }
    return true;
  };
  // The status label (30,64)-(420,86) of the picture area, 28 px below the
  // window's top; info_gold text.
  for (int y = 92; y < 114; ++y) {
    for (int x = 30; x < 420; ++x) {
      if (!near(shot.at(x, y), {0xff, 0xd2, 0x84}, 40)) continue;
      ++p.status_pixels;
      p.status_right = std::max(p.status_right, x);
    }
  }
  // The zone list (470,46)-(630,150), and the game box's strip below it.
  for (int y = 74; y < 178; ++y) {
    for (int x = 470; x < 630; ++x) p.zone_yellow += near(shot.at(x, y), {0xff, 0xd3, 0x25}, 20) ? 1 : 0;
  }
  for (int y = 313; y < 403; ++y) {
    for (int x = 0; x < 650; ++x) p.box_yellow += near(shot.at(x, y), {0xff, 0xd3, 0x25}, 20) ? 1 : 0;
  }
  return p;
}

// The launcher runs from a copy in a folder named after it, as installed,
// against a content server of the test's own serving the demo content.
struct LauncherWindow : ::testing::Test {
  std::unique_ptr<quillet::platform::x11::testing::Xvfb> xvfb;
  std::unique_ptr<sorvel::testing::ContentServer> server;
  base::testing::TempDir runtime;
  base::testing::TempDir dir;
  std::string app = dir / "Sorvel";
  std::optional<platform::Child> first;
  std::string output;  // what the launcher (and its children) printed so far

  // Tests change the served content, or take the server away, here.
  virtual void PrepareContent() {}
  bool expects_window = true;

  void SetUp() override {
    auto started = quillet::platform::x11::testing::Xvfb::start("1280x800x24");
    ASSERT_TRUE(started) << started.error().chain_text();
    xvfb = std::move(*started);
    ::setenv("DISPLAY", xvfb->display_name().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // GStreamer keeps its plugin registry in the user's cache: in a fresh
    // one each launcher would first scan every plugin, seconds of work.
    if (const char* home = std::getenv("HOME"); home != nullptr && std::getenv("XDG_CACHE_HOME") == nullptr) {
      ::setenv("XDG_CACHE_HOME", (std::string(home) + "/.cache").c_str(), 1);
    }
    ::setenv("HOME", dir.path().c_str(), 1);  // the desktop entry lands in the test's folder
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    auto content = sorvel::testing::ContentServer::start({.demo = true});
    ASSERT_TRUE(content) << content.error().chain_text();
    server = std::move(*content);
    PrepareContent();
    ::setenv("SORVEL_CONTENT_BASE", server != nullptr ? server->base().c_str() : "http://127.0.0.1:9", 1);
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(SORVEL_PROGRAM, app + "/Sorvel");
    auto child = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string(), .pipe_output = true});
    ASSERT_TRUE(child) << child.error().chain_text();
    first = std::move(*child);
    if (expects_window) {
      ASSERT_TRUE(wait_for_window()) << "no launcher window appeared";
    }
  }
  void TearDown() override {
    if (first) {
      (void)platform::kill_now(first->pid);
      (void)platform::wait_exit(first->pid, 10s);
    }
    // Only this test's own: other tests' desk programs may be starting beside it.
    for (pid_t pid : platform::find_processes("SorvelDesk", app + "/soft/SorvelDesk")) (void)platform::kill_now(pid);
    ::unsetenv("SORVEL_CONTENT_BASE");
  }

  // Waits for a line of the launcher's output that holds `text`.
  bool wait_for_output(std::string_view text, std::chrono::seconds bound = kBound) {
    const auto give_up = Clock::now() + bound;
    std::string rest;
    while (output.find(text) == std::string::npos && Clock::now() < give_up) {
      const std::string line = platform::testing::read_line(first->output_fd.get(), rest, 200ms);
      output += line + "\n";
    }
    output += rest;
    return output.find(text) != std::string::npos;
  }
  std::string title() {
    const auto ids = windows();
    if (ids.empty()) return {};
    std::string name = run({"xdotool", "getwindowname", ids[0]}).text;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  // The visible "Basic" windows.
  std::vector<std::string> windows() {
    const Output out = run({"xdotool", "search", "--onlyvisible", "--class", "Basic"});
    std::vector<std::string> ids;
    std::istringstream lines(out.text);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }
  // The launcher's window now; with `keep`, the whole screen (boxes
  // included) is kept beside the test as that PNG for a look.
  Picture shot(const std::string& keep = {}) {
    if (!keep.empty()) (void)run({XSHOT_PROGRAM, keep});
    const Output out = run({XSHOT_PROGRAM, "--window-class", "Basic", dir / "shot.ppm"});
    return out.code == 0 ? read_ppm(dir / "shot.ppm") : Picture{};
  }
  // Pictures of the window until `seen` holds for one (bounded).
  PanelInPicture wait_for_panel(const std::function<bool(const PanelInPicture&)>& seen,
                                std::chrono::seconds bound = kBound) {
    const auto give_up = Clock::now() + bound;
    PanelInPicture p;
    do {
      p = read_panel(shot());
      if (seen(p)) break;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < give_up);
    return p;
  }
  std::string log_text() { return base::testing::read_text(app + "/download.log"); }
  // Waits for `text` in download.log, past its first `from` bytes.
  bool wait_for_log(std::string_view text, std::chrono::seconds bound = kBound, std::size_t from = 0) {
    const auto give_up = Clock::now() + bound;
    const auto logged = [&] {
      const std::string log = log_text();
      return log.size() > from && log.find(text, from) != std::string::npos;
    };
    while (!logged() && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
    return logged();
  }
  // The first message box over the window `main` once it shows, painted
  // (its light background at its left edge), and the whole screen then kept
  // beside the test as the PNG `keep`; "" when none came within `bound`.
  std::string wait_for_box(const std::string& main, const std::string& keep, std::chrono::seconds bound = kBound) {
    const auto give_up = Clock::now() + bound;
    while (Clock::now() < give_up) {
      for (const std::string& id : windows()) {
        if (id == main) continue;
        std::map<std::string, int> geometry;
        std::istringstream lines(run({"xdotool", "getwindowgeometry", "--shell", id}).text);
        for (std::string line; std::getline(lines, line);) {
          const auto eq = line.find('=');
          if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        }
        if (run({XSHOT_PROGRAM, dir / "screen.ppm"}).code != 0) continue;
        const Picture screen = read_ppm(dir / "screen.ppm");
        const int x = geometry["X"] + 4, y = geometry["Y"] + geometry["HEIGHT"] / 2;
        if (geometry["WIDTH"] < 8 || x >= screen.width || y >= screen.height) continue;
        const auto [r, g, b] = screen.at(x, y);
        if (r < 200 || g < 200 || b < 200) continue;
        (void)run({XSHOT_PROGRAM, keep});
        return id;
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
  // Answers the box `id` with Return, as its user would, and waits for it to go.
  bool close_box(const std::string& id, std::chrono::seconds bound = kBound) {
    (void)run({"xdotool", "windowfocus", "--sync", id, "key", "Return"});
    const auto give_up = Clock::now() + bound;
    while (Clock::now() < give_up) {
      if (std::ranges::count(windows(), id) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool wait_for_window(std::chrono::seconds bound = kBound) {
    const auto give_up = Clock::now() + bound;
    while (Clock::now() < give_up) {
      if (!windows().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(LauncherWindow, ShowsTheSkinnedWindowCentred) {
  // Painting may trail the mapping by a moment.
  Picture shot;
  std::string where;
  const auto give_up = Clock::now() + kBound;
  do {
    const Output out = run({XSHOT_PROGRAM, "--window-class", "Basic", dir / "shot.ppm"});
    ASSERT_EQ(out.code, 0) << out.text;
    where = out.text;
    shot = read_ppm(dir / "shot.ppm");
    if (shot.width == 650 && shot.at(100, 40)[2] > 60) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < give_up);
  EXPECT_EQ(where, "315 198 650 403\n");
  ASSERT_EQ(shot.width, 650);
  ASSERT_EQ(shot.height, 403);
  // The still picture: the sky near its top, the near ridge at the bottom left.
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(got[i] - want[i]) > 14) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(shot.at(100, 32), {30, 58, 95}));
  EXPECT_TRUE(near(shot.at(380, 300), {24, 18, 40}) || near(shot.at(380, 300), {60, 48, 80}));
  // The title bar, and text in its buttons: bright pixels right of the title.
  EXPECT_TRUE(near(shot.at(215, 14), {0x1b, 0x1d, 0x22}));
  int bright = 0;
  for (int y = 4; y < 24; ++y) {
    for (int x = 230; x < 640; ++x) bright += shot.at(x, y)[0] > 150 ? 1 : 0;
  }
  EXPECT_GT(bright, 200);
}

TEST_F(LauncherWindow, ASecondStartBringsTheFirstWindowBackAndLeaves) {
  const auto ids = windows();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(run({"xdotool", "windowunmap", "--sync", ids[0]}).code, 0);
  EXPECT_TRUE(windows().empty());

  const auto started = Clock::now();
  const Output second = run({SORVEL_PROGRAM});
  const auto took = Clock::now() - started;
  EXPECT_EQ(second.code, 0) << second.text;
  EXPECT_GE(took, 2500ms);  // 30 tries, 100 ms apart
  EXPECT_TRUE(wait_for_window());
  EXPECT_EQ(windows(), ids);  // the first window, and no other
}

// "name left top width height shown" from sorvel-skin-layout.
std::array<int, 4> control_rect(const std::string& name) {
  const Output out = run({SKIN_LAYOUT_PROGRAM});
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string n;
    std::array<int, 4> r{};
    fields >> n >> r[0] >> r[1] >> r[2] >> r[3];
    if (n == name) return r;
  }
  ADD_FAILURE() << "no control " << name;
  return {};
}

TEST_F(LauncherWindow, ClicksOpenAndCloseTheSettingsMenuAndAnyPointDrags) {
  const auto shot = [&] {
    const Output out = run({XSHOT_PROGRAM, "--window-class", "Basic", dir / "shot.ppm"});
    EXPECT_EQ(out.code, 0) << out.text;
    return std::pair{read_ppm(dir / "shot.ppm"), out.text};
  };
  const auto menu_shown = [&] {
    // Inside the menu, the menu's dark grey; else the light sky.
    const auto [picture, where] = shot();
    return picture.width == 650 && picture.at(630, 80)[2] < 70;
  };
  const auto eventually = [&](auto&& condition) {
    const auto give_up = Clock::now() + kBound;
    while (Clock::now() < give_up) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  const auto click_at = [&](int x, int y) {
    const Output out = run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(out.code, 0) << out.text;
  };
  const auto settings = control_rect("btn_settings");
  // Painted: the sky shows near the top of the picture.
  ASSERT_TRUE(eventually([&] {
    const auto picture = shot().first;
    return picture.width == 650 && picture.at(100, 32)[2] > 60;
  }));
  EXPECT_FALSE(menu_shown());
  click_at(315 + settings[0] + settings[2] / 2, 198 + settings[1] + settings[3] / 2);
  EXPECT_TRUE(eventually(menu_shown));
  click_at(315 + 200, 198 + 60);  // the picture
  EXPECT_TRUE(eventually([&] { return !menu_shown(); }));

  // Pressed by the caption and moved 50 right and 40 down.
  ASSERT_EQ(run({"xdotool", "mousemove", "415", "212", "mousedown", "1"}).code, 0);
  for (int step = 1; step <= 5; ++step) {
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(415 + 10 * step), std::to_string(212 + 8 * step)}).code, 0);
  }
  ASSERT_EQ(run({"xdotool", "mouseup", "1"}).code, 0);
  EXPECT_TRUE(eventually([&] { return shot().second == "365 238 650 403\n"; })) << shot().second;
}

TEST_F(LauncherWindow, RemoteAssistanceStartsTheDeskProgramFromItsToolsArchive) {
  // Unpacked once the window is ready, beside the 7-Zip program.
  ASSERT_TRUE(wait_for_log("[SoftTools]")) << "the tools archive was not unpacked";
  EXPECT_TRUE(std::filesystem::exists(app + "/soft/SorvelDesk"));
  EXPECT_TRUE(std::filesystem::exists(app + "/soft/7z"));
  const auto desk = control_rect("btn_sorvel_desk");
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + desk[0] + desk[2] / 2),
                 std::to_string(198 + desk[1] + desk[3] / 2), "click", "1"})
                .code,
            0);
  // The desk program shares the launcher's standard error.
  EXPECT_TRUE(wait_for_output("quillet")) << output;
}

TEST_F(LauncherWindow, TheToolkitIsDownloadedWithItsPopUpAndStarted) {
  const auto gjx = control_rect("btn_gjx");
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + gjx[0] + gjx[2] / 2),
                 std::to_string(198 + gjx[1] + gjx[3] / 2), "click", "1"})
                .code,
            0);
  // The demo toolkit notes its start beside itself.
  const auto give_up = Clock::now() + kBound;
  while (!std::filesystem::exists(app + "/soft/toolkit-started.txt")) {
    ASSERT_LT(Clock::now(), give_up) << "the toolkit did not start";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::testing::read_text(app + "/soft/vazaVOzozer.exe"),
            base::testing::read_text(server->root() / "tools" / "vazaVOzozer.exe"));
  EXPECT_FALSE(std::filesystem::exists(app + "/soft/_tool_download.tmp.exe"));
}

// A launcher started from a folder not named after it asks for a disk first;
// cancelling the picker ends it.
struct LauncherFirstRun : LauncherWindow {
  void PrepareContent() override {
    app = dir / "Downloads";
    expects_window = false;
  }
};

TEST_F(LauncherFirstRun, AsksForADiskAndEndsWhenCancelled) {
  const std::string title = "请选择安装磁盘（将自动创建文件夹：Sorvel）";
  std::string id;
  const auto give_up = Clock::now() + kBound;
  while (id.empty() && Clock::now() < give_up) {
    id = run({"xdotool", "search", "--onlyvisible", "--name", title}).text;
    if (id.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(id.empty()) << "no disk picker";
  id = id.substr(0, id.find('\n'));
  ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", id, "key", "Escape"}).code, 0);
  const auto code = platform::wait_exit(first->pid, kBound);
  ASSERT_TRUE(code && *code) << "the launcher did not end";
  EXPECT_EQ(**code, 0);
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(app + "/Sorvel"));
}

struct LauncherWindowServedName : LauncherWindow {
  void PrepareContent() override {
    const std::string ini = base::testing::read_text(server->root() / "launcher" / "Config.ini");
    std::string changed = ini;
    changed.replace(changed.find("Name=Sorvel\r\n"), 13, "Name=Sorvel Demo\r\n");
    server->write("/launcher/Config.ini", changed);
    app = dir / "Sorvel Demo";  // installed under its name: no first-run move
  }
};

TEST_F(LauncherWindowServedName, TheTitleIsTheServedName) {
  const auto give_up = Clock::now() + kBound;
  while (title() != "Sorvel Demo" && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(title(), "Sorvel Demo");
}

struct LauncherWindowServerDown : LauncherWindow {
  void PrepareContent() override { server.reset(); }
};

TEST_F(LauncherWindowServerDown, TheTitleIsTheBuiltInNameAndTheStatusSaysTheServerWasNotReached) {
  const auto give_up = Clock::now() + kBound;
  while (title() != "Sorvel" && Clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(title(), "Sorvel");
  // "[就绪]" and then the note on the built-in Config.ini: a long line.
  const PanelInPicture p = wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500; });
  (void)shot("launcher_server_down.png");
  EXPECT_GT(p.zone_yellow, 500);
  EXPECT_GT(p.status_right, 230) << p.status_pixels;
}

// Config.ini comes late: the server holds it until the test has seen the
// window say that it is connecting, with no zone cards.
struct LauncherWindowSlowServer : LauncherWindow {
  void PrepareContent() override {
    ASSERT_TRUE(server->set_rule("/launcher/Config.ini", {{"gate", "config"}, {"times", 1}}).has_value());
  }
};

TEST_F(LauncherWindowSlowServer, SaysItIsConnectingUntilTheServerAnswers) {
  const PanelInPicture waiting = wait_for_panel([](const PanelInPicture& p) { return p.status_pixels > 30; });
  (void)shot("launcher_connecting.png");
  EXPECT_GT(waiting.status_pixels, 30);
  EXPECT_LT(waiting.status_right, 200);  // "正在连接服务器…"
  EXPECT_LT(waiting.zone_yellow, 20);
  EXPECT_EQ(log_text().find("Config.ini"), std::string::npos);  // still waiting
  ASSERT_TRUE(server->open_gate("config").has_value());
  const PanelInPicture ready = wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500; });
  (void)shot("launcher_connected.png");
  EXPECT_GT(ready.zone_yellow, 500);
  EXPECT_LT(ready.status_right, 100);  // "[就绪]"
  EXPECT_NE(log_text().find("loaded Config.ini from"), std::string::npos);
}

// The first zone's section names a folder outside the game root: after the
// box that says so, the zone reads unavailable, with nothing to start.
struct LauncherWindowUnsafeSlot : LauncherWindow {
  void PrepareContent() override {
    std::string ini = base::testing::read_text(server->root() / "launcher" / "Config.ini");
    ini.replace(ini.find("FolderName=Sorvel\r\n"), 19, "FolderName=..\\elsewhere\r\n");
    server->write("/launcher/Config.ini", ini);
  }
};

TEST_F(LauncherWindowUnsafeSlot, ShowsTheZoneAsUnavailable) {
  ASSERT_TRUE(wait_for_log("Game0 unsafe path key=FolderName"));
  const PanelInPicture p = wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500; });
  std::this_thread::sleep_for(500ms);  // the box over the window
  (void)shot("launcher_unsafe_slot.png");
  EXPECT_GT(p.zone_yellow, 500);
  EXPECT_GT(p.status_pixels, 30);
  EXPECT_LT(p.status_right, 120);  // "[不可用]"
  EXPECT_LT(p.box_yellow, 50);     // no start or download button
}

struct LauncherWindowVideo : LauncherWindow {
  void PrepareContent() override {
    const std::string out = (server->root() / "video" / "zone0.wmv").string();
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=650x375:rate=25:duration=2 "
                           "-c:v wmv2 " + out).c_str()),
              0);
  }
};

TEST_F(LauncherWindowVideo, ThePictureAreaPlaysTheZonesVideo) {
  ASSERT_TRUE(wait_for_log("SourceReader playing")) << log_text();
  EXPECT_GT(std::filesystem::file_size(app + "/soft/bg.wmv"), 0u);
  const auto shot = [&](const char* name) {
    const Output out = run({XSHOT_PROGRAM, "--window-class", "Basic", dir / name});
    EXPECT_EQ(out.code, 0) << out.text;
    return read_ppm(dir / name);
  };
  Picture a = shot("a.ppm");
  ASSERT_EQ(a.width, 650);
  // The picture area changes twice, the title bar never: the first frame may
  // only now replace the still picture, and the video then moves on. A
  // loaded machine may hold its frames back for a while.
  int title_changes = 0;
  for (int change = 1; change <= 2; ++change) {
    int picture_changes = 0;
    const auto moved_by = Clock::now() + kBound;
    Picture b;
    do {
      std::this_thread::sleep_for(200ms);
      b = shot("b.ppm");
      ASSERT_EQ(b.width, 650);
      picture_changes = 0;
      for (int y = 0; y < 403; ++y) {
        for (int x = 0; x < 650; ++x) {
          if (a.at(x, y) == b.at(x, y)) continue;
          (y < 28 ? title_changes : picture_changes) += 1;
        }
      }
    } while (picture_changes <= 1000 && Clock::now() < moved_by);
    EXPECT_GT(picture_changes, 1000) << "change " << change;
    a = std::move(b);
  }
  EXPECT_EQ(title_changes, 0);
}

// The server holds another build of the launcher: this one with 1 KiB
// appended, still a valid program with another MD5.
struct LauncherSelfUpdate : LauncherWindow {
  std::string served;
  void PrepareContent() override {
    served = base::testing::read_text(SORVEL_PROGRAM) + std::string(1024, '\0');
    server->write("/launcher/sorvel", served);
    expects_window = false;
  }
};

// The new build runs beside the program while it proves itself, the old
// one making way; once it has ended normally (its close button) it takes
// the program's place, and the old one ends.
TEST_F(LauncherSelfUpdate, TheNewBuildTakesThePlaceOnceItHasProvedItself) {
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build's window is up, making way while it proves itself for 60 s"))
      << log_text();
  ASSERT_TRUE(wait_for_log("[SelfUpdate] skip (started by a self-update)")) << log_text();
  // The new build showed its window (its own banner) before the old one
  // made way; the old one's window is gone and the new one's alone shows.
  const std::string text = log_text();
  const auto launched = text.find("new build launched, waiting for it to start");
  ASSERT_NE(launched, std::string::npos) << text;
  const auto banner = text.find("[Startup] version=", launched);
  ASSERT_NE(banner, std::string::npos) << text;
  EXPECT_LT(banner, text.find("making way while it proves itself")) << text;
  const auto give_up = Clock::now() + kBound;
  std::vector<pid_t> fresh;
  while ((fresh = platform::find_processes("_self_update_new", app + "/_self_update_new")).size() != 1 ||
         windows().size() != 1) {
    ASSERT_LT(Clock::now(), give_up) << windows().size() << " windows, " << fresh.size() << " new builds";
    std::this_thread::sleep_for(50ms);
  }
  // Until it has proved itself the previous build keeps the program's place.
  EXPECT_TRUE(base::testing::read_text(app + "/Sorvel") == base::testing::read_text(SORVEL_PROGRAM));
  EXPECT_FALSE(platform::wait_exit(first->pid, 0ms).value_or(std::nullopt)) << "the old build ended";

  // Closed by its own button: it ended normally, and takes the place.
  const auto close = control_rect("closebtn");
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + close[0] + close[2] / 2),
                 std::to_string(198 + close[1] + close[3] / 2), "click", "1"})
                .code,
            0);
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build ended normally, it takes this one's place")) << log_text();
  const auto ended = platform::wait_exit(first->pid, kBound);
  ASSERT_TRUE(ended && *ended) << "the replaced launcher still runs";
  EXPECT_EQ(**ended, 0);
  first.reset();
  EXPECT_TRUE(log_text().find("[SelfUpdate] new build in place, exiting for replace") != std::string::npos);
  EXPECT_TRUE(base::testing::read_text(app + "/Sorvel") == served);
  EXPECT_FALSE(std::filesystem::exists(app + "/_self_update_new"));

  // Its next start finds itself current and clears the previous build away.
  const std::size_t mark = log_text().size();
  auto next = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string(), .pipe_output = true});
  ASSERT_TRUE(next);
  first = std::move(*next);
  ASSERT_TRUE(wait_for_log("[SelfUpdate] local up-to-date (md5)", kBound, mark)) << log_text();
  EXPECT_TRUE(wait_for_window());
  EXPECT_FALSE(std::filesystem::exists(app + "/Sorvel.old"));
}

// Counts the launcher's visible windows, over and over, until it goes: the
// most it saw at once.
struct WindowCount {
  std::atomic<int> most{0};
  std::jthread counting;
  explicit WindowCount(std::function<std::vector<std::string>()> windows)
      : counting([this, windows = std::move(windows)](std::stop_token st) {
          while (!st.stop_requested()) {
            const int now = static_cast<int>(windows().size());
            if (now > most.load()) most.store(now);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
};

// The self-update's trial, its new build held (stopped, as a loaded machine
// may hold it) at the moment it has said that its window is up.
struct LauncherSelfUpdateHeld : LauncherSelfUpdate {
  std::vector<pid_t> new_builds() { return platform::find_processes("_self_update_new", app + "/_self_update_new"); }
  void TearDown() override {
    for (pid_t pid : new_builds()) (void)platform::kill_now(pid);
    LauncherSelfUpdate::TearDown();
  }
};

// A later start (a double click on a busy machine) while the trial runs
// takes nothing: the lock passes from the old build to the new one without
// a moment free, so the later start leaves, the trial's files stay, and at
// no moment do two launchers show.
TEST_F(LauncherSelfUpdateHeld, ALaterStartDuringTheTrialTakesNothingAndTwoLaunchersNeverShow) {
  WindowCount count([this] { return windows(); });
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build's window is up, making way while it proves itself for 60 s"))
      << log_text();
  auto held = new_builds();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(::kill(held[0], SIGSTOP), 0);
  (void)shot("launcher_self_update_held.png");

  auto later = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string()});
  ASSERT_TRUE(later);
  const auto ended = platform::wait_exit(later->pid, kBound);
  const bool left = ended && *ended;
  if (!left) (void)platform::kill_now(later->pid);
  EXPECT_TRUE(left) << "the later start runs as a launcher of its own";
  EXPECT_TRUE(std::filesystem::exists(app + "/_self_update_new"));
  EXPECT_EQ(new_builds(), held);

  // Let go, the new build runs on alone.
  ASSERT_EQ(::kill(held[0], SIGCONT), 0);
  ASSERT_TRUE(wait_for_log("[SelfUpdate] skip (started by a self-update)")) << log_text();
  const auto give_up = Clock::now() + kBound;
  while (windows().size() != 1) {
    ASSERT_LT(Clock::now(), give_up) << windows().size() << " windows";
    std::this_thread::sleep_for(50ms);
  }
  (void)shot("launcher_self_update_after_later_start.png");
  count.counting.request_stop();
  count.counting.join();
  EXPECT_LE(count.most.load(), 1) << "two launchers showed at once";
  EXPECT_EQ(new_builds(), held);
  EXPECT_EQ(log_text().find("move new into place failed"), std::string::npos) << log_text();
  EXPECT_FALSE(platform::wait_exit(first->pid, 0ms).value_or(std::nullopt)) << "the old build ended";
}

// The self-update's new build held (stopped) at its very start, before it
// has run any of its own code, as a loaded machine may hold it.
struct LauncherSelfUpdateHeldAtItsStart : LauncherSelfUpdateHeld {
  void PrepareContent() override {
    LauncherSelfUpdateHeld::PrepareContent();
    ::setenv("LD_PRELOAD", HOLD_AT_START_LIBRARY, 1);
    ::setenv("HOLD_AT_START", "_self_update_new", 1);
  }
  void TearDown() override {
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("HOLD_AT_START");
    // Held ones too whose file was removed since (new_builds() no longer
    // finds those): none is left stopped.
    const std::string trial = std::filesystem::weakly_canonical(app + "/_self_update_new").string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code unreadable;
      const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable).string();
      if (!unreadable && exe.starts_with(trial)) (void)platform::kill_now(std::atoi(entry.path().filename().c_str()));
    }
    LauncherSelfUpdateHeld::TearDown();
  }
  static bool stopped(pid_t pid) {
    const std::string stat = base::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(") ");
    return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "T";
  }
  // The process that shows the window `id`.
  pid_t owner(const std::string& id) { return std::atoi(run({"xdotool", "getwindowpid", id}).text.c_str()); }
};

// A later start while the new build is held at its very start finds the
// lock held all the same (passed on to the new build as it started, held by
// both): it asks for the window and leaves, touching nothing of the trial.
// Let go, the new build's window is the one that shows, and two launchers
// never show at once.
TEST_F(LauncherSelfUpdateHeldAtItsStart, ALaterStartTakesNothingAndTheTrialsWindowShows) {
  WindowCount count([this] { return windows(); });
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build launched, waiting for it to start")) << log_text();
  // Held, and the old build out of its way.
  std::vector<pid_t> held;
  auto give_up = Clock::now() + kBound;
  while ((held = new_builds()).size() != 1 || !stopped(held[0]) || !windows().empty()) {
    ASSERT_LT(Clock::now(), give_up) << held.size() << " new builds, " << windows().size() << " windows";
    std::this_thread::sleep_for(20ms);
  }
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto trial = inode(app + "/_self_update_new");
  ASSERT_NE(trial, 0u);
  // Each launcher that ran as one wrote its banner.
  const auto launchers_started = [this] {
    const std::string text = log_text();
    constexpr std::string_view kBanner = "[Startup] version=";
    int n = 0;
    for (auto at = text.find(kBanner); at != std::string::npos; at = text.find(kBanner, at + 1)) ++n;
    return n;
  };
  ASSERT_EQ(launchers_started(), 1) << log_text();

  // Bounded by the trial's own wait for the new build's start: by then the
  // old build has given up on it.
  auto later = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string()});
  ASSERT_TRUE(later);
  const auto ended = platform::wait_exit(later->pid, engine::kStartWait);
  const bool left = ended && *ended;
  if (!left) (void)platform::kill_now(later->pid);
  EXPECT_TRUE(left) << "the later start runs as a launcher of its own";
  EXPECT_EQ(launchers_started(), 1) << log_text();
  EXPECT_EQ(inode(app + "/_self_update_new"), trial) << "the trial's build was replaced";
  EXPECT_EQ(new_builds(), held);
  EXPECT_TRUE(base::testing::read_text(app + "/Sorvel") == base::testing::read_text(SORVEL_PROGRAM));

  // Let go, the new build takes over and its window alone shows.
  ASSERT_EQ(::kill(held[0], SIGCONT), 0);
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build's window is up, making way while it proves itself for 60 s"))
      << log_text();
  give_up = Clock::now() + kBound;
  std::vector<std::string> shown;
  while ((shown = windows()).size() != 1 || owner(shown[0]) != held[0]) {
    ASSERT_LT(Clock::now(), give_up) << shown.size() << " windows, the first of "
                                     << (shown.empty() ? 0 : owner(shown[0])) << ", not " << held[0];
    std::this_thread::sleep_for(50ms);
  }
  (void)shot("launcher_self_update_held_at_its_start.png");
  count.counting.request_stop();
  count.counting.join();
  EXPECT_LE(count.most.load(), 1) << "two launchers showed at once";
  EXPECT_EQ(new_builds(), held);
  EXPECT_FALSE(platform::wait_exit(first->pid, 0ms).value_or(std::nullopt)) << "the old build ended";
}

// The server's build is a stand-in with none of the launcher's code, which
// shows a window, says so and ends as SORVEL_STANDIN_END tells it.
struct LauncherStandInBuild : LauncherWindow {
  std::string served = base::testing::read_text(STANDIN_BUILD_PROGRAM);
  virtual const char* StandInEnd() const = 0;
  void PrepareContent() override {
    server->write("/launcher/sorvel", served);
    ::setenv("SORVEL_STANDIN_END", StandInEnd(), 1);
  }
  void TearDown() override {
    for (pid_t pid : platform::find_processes("_self_update_new", app + "/_self_update_new")) {
      (void)platform::kill_now(pid);
    }
    ::unsetenv("SORVEL_STANDIN_END");
    LauncherWindow::TearDown();
  }
  bool stand_in_window_shows() {
    return !run({"xdotool", "search", "--onlyvisible", "--class", "SorvelStandIn"}).text.empty();
  }
  std::string md5() const { return base::Md5Hex(base::Md5Digest(served)); }
};

struct LauncherBuildCrashingAfterItsWindow : LauncherStandInBuild {
  const char* StandInEnd() const override { return "abort:3"; }
};

// A build that aborts 3 s after its window came up never takes the
// launcher's place: the launcher that watched it stays, comes back on the
// screen, and doesn't fetch that build again on its next start.
TEST_F(LauncherBuildCrashingAfterItsWindow, NeverTakesThePlaceAndIsRefusedForADay) {
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build's window is up, making way while it proves itself for 60 s"))
      << log_text();
  // The stand-in's window alone, while it runs.
  auto give_up = Clock::now() + kBound;
  while (!(windows().empty() && stand_in_window_shows()) &&
         log_text().find("new build ended within") == std::string::npos) {
    ASSERT_LT(Clock::now(), give_up) << log_text();
    std::this_thread::sleep_for(50ms);
  }
  (void)shot("launcher_self_update_trial.png");
  ASSERT_TRUE(wait_for_log(
      "[ERROR] [SelfUpdate] new build ended within 60 s of its window (exit 134), keeping this one"))
      << log_text();
  // The watching launcher comes back, in place and unchanged, and carries on.
  ASSERT_TRUE(wait_for_window()) << "the launcher did not come back";
  EXPECT_FALSE(stand_in_window_shows());
  EXPECT_GT(wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500; }).zone_yellow, 500);
  (void)shot("launcher_self_update_refused.png");
  EXPECT_FALSE(platform::wait_exit(first->pid, 0ms).value_or(std::nullopt)) << "the launcher ended";
  EXPECT_TRUE(base::testing::read_text(app + "/Sorvel") == base::testing::read_text(SORVEL_PROGRAM));
  for (const char* gone : {"/Sorvel.old", "/_self_update_new", "/_self_update_started"}) {
    EXPECT_FALSE(std::filesystem::exists(app + gone)) << gone;
  }
  EXPECT_TRUE(base::testing::read_text(app + "/_self_update_refused").starts_with(md5() + " "));

  // The next start keeps to itself.
  (void)platform::kill_now(first->pid);
  (void)platform::wait_exit(first->pid, 10s);
  const std::size_t mark = log_text().size();
  auto next = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string(), .pipe_output = true});
  ASSERT_TRUE(next);
  first = std::move(*next);
  ASSERT_TRUE(wait_for_log("[SelfUpdate] skip build " + md5() + ": it failed here, not fetched again before ", kBound,
                           mark))
      << log_text();
  EXPECT_TRUE(wait_for_window());
  EXPECT_EQ(log_text().find("new build launched", mark), std::string::npos) << log_text();
}

struct LauncherBuildHangingBeforeItsWindow : LauncherStandInBuild {
  const char* StandInEnd() const override { return "hang"; }
};

// The launcher asked to end while its new build starts (its session ending)
// ends the trial first: the build is stopped, removed and refused for a day.
TEST_F(LauncherBuildHangingBeforeItsWindow, ClosingTheLauncherMeanwhileEndsTheTrial) {
  ASSERT_TRUE(wait_for_log("[SelfUpdate] new build launched, waiting for it to start")) << log_text();
  const auto give_up = Clock::now() + kBound;
  while (platform::find_processes("_self_update_new", app + "/_self_update_new").size() != 1) {
    ASSERT_LT(Clock::now(), give_up) << "the new build did not start";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(::kill(first->pid, SIGTERM), 0);
  const auto ended = platform::wait_exit(first->pid, kBound);
  ASSERT_TRUE(ended && *ended) << "the launcher still runs";
  first.reset();
  EXPECT_TRUE(wait_for_log("[ERROR] [SelfUpdate] launcher closed while the new build was starting, ended it"))
      << log_text();
  EXPECT_TRUE(platform::find_processes("_self_update_new", app + "/_self_update_new").empty()) << "the build runs";
  for (const char* gone : {"/_self_update_new", "/_self_update_started"}) {
    EXPECT_FALSE(std::filesystem::exists(app + gone)) << gone;
  }
  EXPECT_TRUE(base::testing::read_text(app + "/_self_update_refused").starts_with(md5() + " "));
  EXPECT_TRUE(base::testing::read_text(app + "/Sorvel") == base::testing::read_text(SORVEL_PROGRAM));
}

// The first zone's game installed from the server's latest files, with one
// of them (Data/maps/world.dat) broken.
struct LauncherGameWithABrokenFile : LauncherWindow {
  std::string game = app + "/Game/Sorvel/";
  void InstallGameWithABrokenFile() {
    std::filesystem::create_directories(game);
    std::filesystem::copy(server->root() / "game0/upgrade", game, std::filesystem::copy_options::recursive);
    std::filesystem::remove(game + "FileList.txt");
    std::ofstream(game + "Data/maps/world.dat") << "broken";
  }
};

// That game at the previous version; the server holds back the second half
// of its broken file until the test has seen the repair under way.
struct LauncherRepair : LauncherGameWithABrokenFile {
  void PrepareContent() override {
    InstallGameWithABrokenFile();
    std::ofstream(game + "version.txt") << "1.0.2";
    ASSERT_TRUE(server->set_rule("/game0/upgrade/Data/maps/world.dat", {{"gate", "repair"}, {"gate_after", 512}})
                    .has_value());
  }
};

// What a picture of the window shows of box 0's progress: on the bar's middle
// row, the fill's pixels and the empty part's, and the bright pixels of the
// percent text above the fill's start.
struct BarInPicture {
  int fill_left = -1, fill_right = -1, empty_left = -1, fill = 0, empty = 0, text = 0;
  bool partly_filled() const { return fill >= 10 && empty >= 20 && fill_right < empty_left; }
};

BarInPicture read_bar(const Picture& shot, const std::array<int, 4>& bar, const std::array<int, 4>& text) {
  BarInPicture b;
  const int y = bar[1] + bar[3] / 2;
  if (shot.height <= y) return b;
  for (int x = 0; x < shot.width; ++x) {
    const auto [r, g, blue] = shot.at(x, y);
    if (r > 200 && g > 150 && blue < 150) {  // the fore image's yellow, the band over it lighter
      b.fill_left = b.fill_left < 0 ? x : b.fill_left;
      b.fill_right = x;
      ++b.fill;
    } else if (std::abs(r - 78) < 16 && std::abs(g - 76) < 16 && std::abs(blue - 86) < 16) {
      b.empty_left = b.empty_left < 0 ? x : b.empty_left;
      ++b.empty;
    }
  }
  if (b.fill_left < 0) return b;
  for (int ty = text[1]; ty < text[1] + text[3] && ty < shot.height; ++ty) {
    for (int x = b.fill_left; x < b.fill_left + 40 && x < shot.width; ++x) {
      const auto [r, g, blue] = shot.at(x, ty);
      b.text += r > 180 && g > 180 && blue > 180 ? 1 : 0;
    }
  }
  return b;
}

TEST_F(LauncherRepair, TheWholeWindowShowsTheRepairUnderWay) {
  const auto start = control_rect("btn_start");
  // Across the panel the box's controls move; their rows stay.
  const auto bar = control_rect("progressbar");
  const auto text = control_rect("progresstext");
  const auto shot = [&] {
    const Output out = run({XSHOT_PROGRAM, "--window-class", "Basic", dir / "shot.ppm"});
    EXPECT_EQ(out.code, 0) << out.text;
    return read_ppm(dir / "shot.ppm");
  };
  auto give_up = Clock::now() + kBound;
  while (shot().at(100, 32)[2] <= 60) {  // the sky near the top: painted
    ASSERT_LT(Clock::now(), give_up) << "the window was not painted";
    std::this_thread::sleep_for(50ms);
  }
  // The window shows itself while Config.ini loads, when only its close and
  // minimise buttons act: click once the game's panel has been set up.
  give_up = Clock::now() + kBound;
  while (base::testing::read_text(app + "/download.log").find("[Init] game=0 needsUpdate=") == std::string::npos) {
    ASSERT_LT(Clock::now(), give_up) << base::testing::read_text(app + "/download.log");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + start[0] + start[2] / 2),
                 std::to_string(198 + start[1] + start[3] / 2), "click", "1"})
                .code,
            0);

  // Mid-repair: the bar filled from the left part of the way, its percent above.
  Picture picture;
  BarInPicture seen;
  give_up = Clock::now() + kBound;
  do {
    picture = shot();
    seen = read_bar(picture, bar, text);
  } while (!(seen.partly_filled() && seen.text >= 15) && Clock::now() < give_up);
  // Kept beside the test for a look at what it saw.
  std::filesystem::copy_file(dir / "shot.ppm", "launcher_repair.ppm", std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(picture.width, 650);
  EXPECT_TRUE(seen.partly_filled()) << "fill " << seen.fill_left << ".." << seen.fill_right << " (" << seen.fill
                                    << " px), empty from " << seen.empty_left << " (" << seen.empty << " px)";
  EXPECT_GE(seen.text, 15) << "no percent text above the bar";

  // And the repair completes.
  ASSERT_TRUE(server->open_gate("repair").has_value());
  give_up = Clock::now() + kBound;
  while (base::testing::read_text(game + "version.txt") != "1.0.3") {
    ASSERT_LT(Clock::now(), give_up) << base::testing::read_text(app + "/download.log");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(base::testing::read_text(game + "Data/maps/world.dat"),
            base::testing::read_text(server->root() / "game0/upgrade/Data/maps/world.dat"));
}

// The game installed at the latest version with one file broken that the
// server no longer has: the box names the file and its cause, the game
// starts all the same, and after a restart the zone still needs its update.
struct LauncherRepairLeavesAFile : LauncherGameWithABrokenFile {
  void PrepareContent() override {
    InstallGameWithABrokenFile();
    ASSERT_TRUE(server->set_rule("/game0/upgrade/Data/maps/world.dat", {{"status", 404}}).has_value());
  }
  void TearDown() override {
    for (pid_t pid : platform::find_processes("Lineage2.exe", game + "System-Sorvel/Lineage2.exe")) {
      (void)platform::kill_now(pid);
    }
    LauncherWindow::TearDown();
  }
};

TEST_F(LauncherRepairLeavesAFile, SaysWhatFailedStartsTheGameAndStillOffersTheUpdateAfterARestart) {
  ASSERT_TRUE(wait_for_log("[Init] game=0 needsUpdate=")) << log_text();
  const auto shown = windows();
  ASSERT_EQ(shown.size(), 1u);
  const auto start = control_rect("btn_start");
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + start[0] + start[2] / 2),
                 std::to_string(198 + start[1] + start[3] / 2), "click", "1"})
                .code,
            0);
  ASSERT_TRUE(wait_for_log("file check left 1 unfixed, starting anyway")) << log_text();
  ASSERT_TRUE(wait_for_log("[StartGame] exe=")) << log_text();
  // The box over the window, saying that the game started.
  EXPECT_FALSE(wait_for_box(shown[0], "launcher_repair_failed.png").empty());

  // A new launcher finds the note the check left.
  (void)platform::kill_now(first->pid);
  (void)platform::wait_exit(first->pid, 10s);
  auto again = platform::spawn({app + "/Sorvel"}, {.working_dir = dir.path().string(), .pipe_output = true});
  ASSERT_TRUE(again) << again.error().chain_text();
  first = std::move(*again);
  ASSERT_TRUE(wait_for_log("game=0 files left unfixed by the last check")) << log_text();
  ASSERT_TRUE(wait_for_log("[Init] game=0 needsUpdate=1")) << log_text();
  const PanelInPicture p = wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500; });
  (void)shot("launcher_repair_restarted.png");
  EXPECT_GT(p.status_right, 74) << p.status_pixels;  // "[需要更新]" (to 83), wider than "[就绪]"
}

// The game installed with one broken file that the server turns down for
// now (429), its main program missing here and on the server (404): the
// check and the main program's sync fail, and the game can't start.
struct LauncherRepairWithoutTheMainProgram : LauncherGameWithABrokenFile {
  void PrepareContent() override {
    InstallGameWithABrokenFile();
    ASSERT_TRUE(server->set_rule("/game0/upgrade/Data/maps/world.dat", {{"status", 429}}).has_value());
    ASSERT_TRUE(server->set_rule("/game0/cdn/Lineage2.exe", {{"status", 404}}).has_value());
  }
};

TEST_F(LauncherRepairWithoutTheMainProgram, TheBoxesSayTheGameDidNotStartAndThatARetryMayHelp) {
  ASSERT_TRUE(wait_for_log("[Init] game=0 needsUpdate=")) << log_text();
  const auto shown = windows();
  ASSERT_EQ(shown.size(), 1u);
  const auto start = control_rect("btn_start");
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + start[0] + start[2] / 2),
                 std::to_string(198 + start[1] + start[3] / 2), "click", "1"})
                .code,
            0);
  // First the program that isn't there, then the repair: no word of a start.
  // The repair's log line follows the start that failed.
  const std::string missing = wait_for_box(shown[0], "launcher_main_program_missing.png");
  ASSERT_FALSE(missing.empty()) << log_text();
  ASSERT_TRUE(close_box(missing));
  ASSERT_TRUE(wait_for_log("file check left 1 unfixed")) << log_text();
  EXPECT_EQ(log_text().find("starting anyway"), std::string::npos) << log_text();
  const std::string repair = wait_for_box(shown[0], "launcher_repair_retry_no_start.png");
  ASSERT_FALSE(repair.empty()) << log_text();
  ASSERT_TRUE(close_box(repair));
  // The main program's HEAD is the sync's; the launcher's own is the self-update's.
  const std::string log = log_text();
  const auto head = log.find("[ERROR] [DunSync] HEAD status=404 url=[");
  ASSERT_NE(head, std::string::npos) << log;
  const auto from = head + std::string_view("[ERROR] [DunSync] HEAD status=404 url=").size();
  const std::string url = log.substr(from, log.find(']', from) + 1 - from);  // "[n]"
  EXPECT_EQ(log.find("[SelfUpdate] HEAD status=404 url=" + url), std::string::npos) << url << "\n" << log;
  EXPECT_EQ(log.find("[StartGame] exe="), std::string::npos) << log;
}

// The server sends the game's archive with a byte damaged: the unpacking
// fails, and the box says the package was broken (no antivirus advice).
struct LauncherDamagedArchive : LauncherWindow {
  void PrepareContent() override {
    ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"corrupt", 600 * 1024}}).has_value());
  }
};

TEST_F(LauncherDamagedArchive, SaysThePackageWasBroken) {
  (void)wait_for_panel([](const PanelInPicture& p) { return p.zone_yellow > 500 && p.box_yellow > 500; });
  const auto shown = windows();
  ASSERT_EQ(shown.size(), 1u);
  const auto button = control_rect("btn_start");  // the download button sits in its place
  ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(315 + button[0] + button[2] / 2),
                 std::to_string(198 + button[1] + button[3] / 2), "click", "1"})
                .code,
            0);
  ASSERT_TRUE(wait_for_log("extract FAILED")) << log_text();
  EXPECT_FALSE(wait_for_box(shown[0], "launcher_damaged_archive.png").empty());
  EXPECT_FALSE(std::filesystem::exists(app + "/tmp/Client.7z"));
}

TEST(SkinSource, TheDiskSkinWinsAndTheArchiveIsThenNeverOpened) {
  base::testing::TempDir exe;
  int opened = 0;
  const auto open = [&]() -> std::optional<skin::MemoryZip> {
    ++opened;
    return std::nullopt;
  };
  EXPECT_EQ(ChooseSkinSource(exe.folder(), open), nullptr);  // no disk skin, no archive
  EXPECT_EQ(opened, 1);
  exe.write("resources/themes/default/global.xml", "<Global/>");
  auto source = ChooseSkinSource(exe.folder(), open);
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->embedded());
  EXPECT_EQ(source->Read("themes/default/global.xml"), "<Global/>");
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace sorvel::gtk
