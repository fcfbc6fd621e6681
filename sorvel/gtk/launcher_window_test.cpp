// The launcher itself under an Xvfb of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/gtk/startup.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/testing/child_output.hpp"

namespace sorvel::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Output {
  int code = -1;
  std::string text;
};

Output run(const std::vector<std::string>& argv) {
  auto child = platform::spawn(argv, {.pipe_output = true});
  if (!child) return {};
  Output out;
  out.text = platform::testing::read_all(child->output_fd.get(), 30s);
  out.code = platform::wait_exit(child->pid, 30s).value_or(std::nullopt).value_or(-1);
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

struct LauncherWindow : ::testing::Test {
  std::unique_ptr<quillet::platform::x11::testing::Xvfb> xvfb;
  base::testing::TempDir runtime;
  base::testing::TempDir dir;
  std::optional<platform::Child> first;

  void SetUp() override {
    auto started = quillet::platform::x11::testing::Xvfb::start("1280x800x24");
    ASSERT_TRUE(started) << started.error().chain_text();
    xvfb = std::move(*started);
    ::setenv("DISPLAY", xvfb->display_name().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
    auto child = platform::spawn({SORVEL_PROGRAM}, {.working_dir = dir.path().string()});
    ASSERT_TRUE(child) << child.error().chain_text();
    first = std::move(*child);
    ASSERT_TRUE(wait_for_window()) << "no launcher window appeared";
  }
  void TearDown() override {
    if (first) {
      (void)platform::kill_now(first->pid);
      (void)platform::wait_exit(first->pid, 10s);
    }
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
  bool wait_for_window(std::chrono::seconds bound = 20s) {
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
  const auto give_up = Clock::now() + 10s;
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
  // The title bar, and text in its buttons: bright pixels inside "btn_home".
  EXPECT_TRUE(near(shot.at(215, 14), {0x1b, 0x1d, 0x22}));
  int bright = 0;
  for (int y = 4; y < 24; ++y) {
    for (int x = 232; x < 272; ++x) bright += shot.at(x, y)[0] > 150 ? 1 : 0;
  }
  EXPECT_GT(bright, 20);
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
  EXPECT_TRUE(wait_for_window(10s));
  EXPECT_EQ(windows(), ids);  // the first window, and no other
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
