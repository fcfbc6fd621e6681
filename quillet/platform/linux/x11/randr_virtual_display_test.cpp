// The virtual display on Xvfb: a monitor over the screen's spare area right
// of the local one, what captures and the display list make of it, and
// privacy mode's black covers.
#include "quillet/platform/linux/x11/randr_virtual_display.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "quillet/app/host/input/display_layout.hpp"
#include "quillet/app/host/virtual_display/manager.hpp"
#include "quillet/app/host/virtual_display/topology.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/x11/display_capture.hpp"
#include "quillet/platform/linux/x11/input_grab.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
namespace vdisp = host::virtual_display;

constexpr std::uint32_t kUnderRed = 0xff0000;
constexpr std::uint32_t kAboveGreen = 0x00ff00;

std::uint32_t root_pixel_at(const std::string& display, int x, int y) {
  auto c = Connection::open(display);
  if (!c) return 0xdeadbeef;
  XImage* image = XGetImage(c->display(), c->root(), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0xdeadbeef;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// Looks every 20 ms for at most 10 s: the covers are raised by a thread of
// their own.
bool covers_eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class RandrVirtualDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::Xvfb::start("3840x1080x24");
    if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
    xvfb_ = std::move(*server);
    ASSERT_TRUE(xvfb_->set_monitors({{"REC-0", 0, 0, 1920, 1080, true}}));
    auto device = RandrVirtualDisplay::open(xvfb_->display_name());
    ASSERT_TRUE(device) << device.error().chain_text();
    device_ = std::move(*device);
  }
  void TearDown() override { capture::covered_displays().clear(); }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<RandrVirtualDisplay> device_;
};

TEST_F(RandrVirtualDisplayTest, TheMonitorTakesTheSpareAreaRightOfTheLocalOne) {
  EXPECT_EQ(device_->monitor_defined(), false);
  ASSERT_TRUE(device_->define_monitor({1920, 1080, 60}));
  EXPECT_EQ(device_->monitor_defined(), true);
  ASSERT_TRUE(device_->define_monitor({1920, 1080, 60})) << "already there";

  auto view = device_->read_view();
  ASSERT_TRUE(view) << view.error().chain_text();
  EXPECT_EQ(view->width, 3840u);
  EXPECT_EQ(view->max_width, 3840u) << "Xvfb's screen doesn't grow";
  const auto source = vdisp::find_virtual_display_source(*view);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->width, 1920u);
  const auto scan = vdisp::scan_view(*view, true, {});
  EXPECT_TRUE(scan.local_active);
  EXPECT_TRUE(scan.virtual_active);
  EXPECT_EQ(vdisp::primary_display_mode(*view, {}), (vdisp::Mode{1920, 1080, 60})) << "Xvfb's zero totals";

  X11DisplayBackend backend(xvfb_->display_name());
  auto outputs = backend.list_outputs();
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[1].name, "QUILLET-VIRTUAL");
  EXPECT_EQ((*outputs)[1].left, 1920);
  EXPECT_EQ((*outputs)[1].width, 1920u);

  // No room for a larger one on a screen that can't grow.
  auto resized = device_->resize_monitor({2560, 1440, 60});
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().chain_text(),
            "there is no room for a 2560x1440 display right of the local ones (the screen is 3840x1080, at most "
            "3840x1080)");

  ASSERT_TRUE(device_->delete_monitor());
  EXPECT_EQ(device_->monitor_defined(), false);
  EXPECT_EQ(backend.list_outputs()->size(), 1u);
}

TEST_F(RandrVirtualDisplayTest, TheScreenTurnedOffLeavesTheWholeScreenToIt) {
  ASSERT_TRUE(xvfb_->delete_monitor("REC-0"));
  // What `xrandr --output screen --off` does: no CRTC drives the output,
  // and no monitor is left.
  {
    auto c = Connection::open(xvfb_->display_name());
    ASSERT_TRUE(c);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(c->display(), c->root());
    ASSERT_NE(res, nullptr);
    for (int i = 0; i < res->ncrtc; ++i) {
      XRRSetCrtcConfig(c->display(), res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    }
    XRRFreeScreenResources(res);
    ASSERT_TRUE(c->check("turning the screen off"));
  }
  auto view = device_->read_view();
  ASSERT_TRUE(view) << view.error().chain_text();
  EXPECT_TRUE(view->monitors.empty());
  EXPECT_FALSE(vdisp::scan_view(*view, false, {}).local_active);
  ASSERT_TRUE(device_->define_monitor({1920, 1080, 60}));
  auto outputs = X11DisplayBackend(xvfb_->display_name()).list_outputs();
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ(outputs->at(0).name, "QUILLET-VIRTUAL");
  EXPECT_EQ(outputs->at(0).left, 0);
}

TEST(RandrVirtualDisplay, AServerWithoutRandrIsRefused) {
  auto server = testing::Xvfb::start("1920x1080x24", {"-extension", "RANDR"});
  if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
  auto device = RandrVirtualDisplay::open((*server)->display_name());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().chain_text(), "the X server lacks RandR 1.5");
  EXPECT_EQ(randr_15_support((*server)->display_name()), RandrSupport::Lacking);
  EXPECT_EQ(randr_15_support(":65000"), RandrSupport::Unreachable);
}

TEST_F(RandrVirtualDisplayTest, CoversAreBlackLeftOutAndRaisedAgainUntilTheirConnectionCloses) {
  const std::string name = xvfb_->display_name();
  auto window = xvfb_->fill(0, 0, 1920, 1080, kUnderRed);
  ASSERT_TRUE(window);
  ASSERT_TRUE(device_->define_monitor({1920, 1080, 60}));
  X11DisplayBackend backend(name);
  auto capture = backend.open(0);
  ASSERT_TRUE(capture) << capture.error().chain_text();
  EXPECT_EQ((*capture)->output().name, "REC-0");
  ASSERT_TRUE((*capture)->acquire_next_frame(100ms));

  ASSERT_TRUE(vdisp::apply_display_topology(*device_, capture::covered_displays()));
  EXPECT_TRUE(covers_eventually([&] { return root_pixel_at(name, 100, 100) == 0; })) << "black";
  const auto layout = input::display_layout(name);
  ASSERT_EQ(layout.size(), 1u);
  EXPECT_EQ(layout[0].name, "QUILLET-VIRTUAL");
  // The running capture of display 0 is told to reopen, and display 0 is
  // now the virtual display.
  auto interrupted = (*capture)->acquire_next_frame(100ms);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().chain_text(), "the display layout changed");
  auto reopened = backend.open(0);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->output().name, "QUILLET-VIRTUAL");

  // A window shown above the cover is covered again.
  auto above = xvfb_->fill(100, 100, 200, 200, kAboveGreen);
  ASSERT_TRUE(above);
  EXPECT_TRUE(covers_eventually([&] { return root_pixel_at(name, 150, 150) == 0; })) << "covered again";

  // The covers end with the connection that made them.
  device_.reset();
  EXPECT_TRUE(covers_eventually([&] { return root_pixel_at(name, 150, 150) == kAboveGreen; }));
  EXPECT_EQ(root_pixel_at(name, 1000, 500), kUnderRed);
}

}  // namespace
}  // namespace quillet::platform::x11

namespace quillet::platform::x11 {
namespace {

// Every CRTC off (`xrandr --output screen --off`), or the first output back
// at its first mode (`--auto`).
void set_screen_on(const std::string& display, bool on) {
  auto c = Connection::open(display);
  ASSERT_TRUE(c);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(c->display(), c->root());
  ASSERT_NE(res, nullptr);
  ASSERT_GT(res->ncrtc, 0);
  RROutput output = res->noutput > 0 ? res->outputs[0] : None;
  const RRMode mode = on && res->nmode > 0 ? res->modes[0].id : None;
  XRRSetCrtcConfig(c->display(), res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0, on ? &output : nullptr,
                   on ? 1 : 0);
  XRRFreeScreenResources(res);
  ASSERT_TRUE(c->check("switching the screen"));
}

// The manager's opener of the display called `display`.
base::Result<std::unique_ptr<vdisp::VirtualDisplayDevice>> open_device(const std::string& display) {
  auto opened = RandrVirtualDisplay::open(display);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::unique_ptr<vdisp::VirtualDisplayDevice>(std::move(*opened));
}

// Moves `clock` on while the manager (and `sleepers` in all) waits on it,
// until `done`, for at most 4000 turns.
bool drive(base::ManualClock& clock, const std::function<bool()>& done, std::size_t sleepers = 1) {
  for (int i = 0; i < 4000 && !done(); ++i) {
    if (clock.sleepers() >= sleepers) {
      clock.advance(100ms);
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return done();
}

// The manager on a real X server, on a clock of the test's: a computer
// whose screen is off gets the virtual display for its session, and loses it
// 2 s after its screen is back.
TEST(VirtualDisplayManagerOnXvfb, AScreenTurnedOffGetsTheVirtualDisplayUntilItIsBack) {
  auto server = testing::Xvfb::start("3840x1080x24");
  if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
  const std::string name = (*server)->display_name();
  set_screen_on(name, false);
  const auto dir = std::filesystem::path(::testing::TempDir()) / fmt::format("vdd-xvfb-{}", ::getpid());
  std::filesystem::remove_all(dir);
  base::ManualClock clock;
  capture::CoveredDisplays covered;
  vdisp::ManagerContext context{
      .open_device = [&] { return open_device(name); },
      .settings_dir = dir,
      .covered = &covered,
  };
  std::thread thread;
  auto manager = std::make_shared<vdisp::VirtualDisplayManager>(vdisp::ManagerParts{
      .clock = &clock,
      .availability = [] { return true; },
      .start_thread = [&](std::shared_ptr<vdisp::VirtualDisplayManager> m) -> base::Result<void> {
        thread = std::thread([&context, m] { vdisp::run_virtual_display_manager(*m, context); });
        return {};
      },
  });
  auto listed = [&] {
    auto outputs = X11DisplayBackend(name).list_outputs();
    std::vector<std::string> names;
    if (outputs) {
      for (const auto& o : *outputs) names.push_back(o.name);
    }
    return names;
  };

  manager->register_session(1);
  ASSERT_TRUE(drive(clock, [&] { return listed() == std::vector<std::string>{"QUILLET-VIRTUAL"}; }));
  set_screen_on(name, true);
  const auto back = clock.now();
  ASSERT_TRUE(drive(clock, [&] { return listed().size() == 1 && listed()[0] != "QUILLET-VIRTUAL"; }));
  EXPECT_GE(clock.now() - back, 2s) << "a local display shows for 2 s first";

  std::thread stopper([&] { manager->shutdown(); });
  EXPECT_TRUE(drive(clock, [&] { return !manager->snapshot().running; }, 2));
  stopper.join();
  thread.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillet::platform::x11

namespace quillet::platform::x11 {
namespace {

// Whether a grab of the device called `device` by another client fails
// because someone holds it.
bool held(const std::string& display, std::string_view device) {
  auto c = Connection::open(display);
  if (!c) return false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(c->display(), XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (device == devices[i].name) id = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  if (id < 0) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{id, sizeof bits, bits};
  const int status =
      XIGrabDevice(c->display(), id, c->root(), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
  if (status == Success) XIUngrabDevice(c->display(), id, CurrentTime);
  return status == AlreadyGrabbed;
}

// The X server under a host in privacy mode ends and another starts where
// the host looks for it: the new one gets the virtual display, the covers
// and the grabs again, with no new request. (The second server has a
// display number of its own, so that no other test's server can take the
// first one's meanwhile; the manager's openers follow the name.)
TEST(VirtualDisplayManagerOnXvfb, PrivacyModeComesBackOnARestartedServer) {
  base::testing::LogCapture log;
  auto first = testing::Xvfb::start("3840x1080x24");
  if (!first) GTEST_SKIP() << "no X server for this test: " << first.error().chain_text();
  std::mutex mutex;
  std::string name = (*first)->display_name();
  auto current = [&] {
    std::lock_guard lock(mutex);
    return name;
  };
  auto lay_out = [](testing::Xvfb& server) {
    ASSERT_TRUE(server.set_monitors({{"REC-0", 0, 0, 1920, 1080, true}}));
    ASSERT_TRUE(server.fill(0, 0, 1920, 1080, kUnderRed));
  };
  lay_out(**first);
  const auto dir = std::filesystem::path(::testing::TempDir()) / fmt::format("vdd-restart-{}", ::getpid());
  std::filesystem::remove_all(dir);
  base::ManualClock clock;
  capture::CoveredDisplays covered;
  vdisp::ManagerContext context{
      .open_device = [&] { return open_device(current()); },
      .open_block = [&]() -> base::Result<std::unique_ptr<vdisp::InputBlock>> {
        auto opened = XInputGrab::open(current());
        if (!opened) return std::unexpected(std::move(opened).error());
        return std::unique_ptr<vdisp::InputBlock>(std::move(*opened));
      },
      .settings_dir = dir,
      .covered = &covered,
  };
  std::thread thread;
  auto manager = std::make_shared<vdisp::VirtualDisplayManager>(vdisp::ManagerParts{
      .clock = &clock,
      .availability = [&] { return randr_15_available(current()); },
      .keeps_trying = [&] { return randr_15_support(current()) != RandrSupport::Lacking; },
      .start_thread = [&](std::shared_ptr<vdisp::VirtualDisplayManager> m) -> base::Result<void> {
        thread = std::thread([&context, m] { vdisp::run_virtual_display_manager(*m, context); });
        return {};
      },
  });
  auto hidden = [&] {
    const std::string display = current();
    auto device = RandrVirtualDisplay::open(display);
    return device && (*device)->monitor_defined().value_or(false) && root_pixel_at(display, 100, 100) == 0 &&
           held(display, "Xvfb keyboard") && manager->privacy().state == proto::PrivacyState::On;
  };

  manager->register_session(1);
  manager->set_privacy_mode(1, true);
  ASSERT_TRUE(drive(clock, hidden));

  (*first)->kill_server();
  ASSERT_TRUE(drive(clock, [&] { return !log.lines_with("lost the connection to the display server").empty(); }));
  auto second = testing::Xvfb::start("3840x1080x24");
  ASSERT_TRUE(second) << second.error().chain_text();
  lay_out(**second);
  {
    std::lock_guard lock(mutex);
    name = (*second)->display_name();
  }
  EXPECT_TRUE(drive(clock, hidden)) << "the new server's displays and devices";
  EXPECT_EQ(log.lines_with("connected to the display server again").size(), 1u);

  std::thread stopper([&] { manager->shutdown(); });
  (void)drive(clock, [&] { return !manager->snapshot().running; }, 2);
  stopper.join();
  thread.join();
  EXPECT_FALSE(held(current(), "Xvfb keyboard")) << "let go at the end";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillet::platform::x11
