// Injected or local: XTest's own events come from its device and count
// nothing; events faked on the server's keyboard and mouse devices are the
// local user's, and only their presses count.
#include <gtest/gtest.h>

#include "quillet/platform/linux/x11/input_source.hpp"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <string_view>

#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Gives -1 when no device has the name; of several with the same name the last one listed wins.
int device_named(Display* d, std::string_view name) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (name == devices[i].name) id = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return id;
}

// The watch is opened before any input is faked, because the server delivers only events that
// happen after the selection. The faking runs on a second connection, so the watch sees it as it
// would another client's.
TEST(InputSource, XTestIsInjectedTheServersOwnDevicesAreLocal) {
  auto server = testing::Xvfb::start("640x480x24");
  if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
  auto watch = LocalInputWatch::open((*server)->display_name());
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto c = Connection::open((*server)->display_name());
  ASSERT_TRUE(c);
  Display* d = c->display();
  {
    const auto lock = lock_extension_records();
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(d, &event, &error, &major, &minor));
  }
  EXPECT_EQ(xtest_devices(d).size(), 2u) << "XTest's keyboard and pointer";

  // The injector's way: XTest's own device.
  XTestFakeKeyEvent(d, 38, True, CurrentTime);
  XTestFakeKeyEvent(d, 38, False, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // The requests wait in this connection's buffer until they are flushed. XSync sends them and
  // waits until the server has handled them, so the 200 ms below are not spent on input still
  // unsent.
  XSync(d, False);
  EXPECT_EQ(watch->wait_local_input(200ms), false);

  const int keyboard_id = device_named(d, "Xvfb keyboard");
  const int mouse_id = device_named(d, "Xvfb mouse");
  // device_named() gives -1 for a missing device, which would turn into a huge XID in the casts
  // below.
  ASSERT_GE(keyboard_id, 0);
  ASSERT_GE(mouse_id, 0);
  // XTest's device calls take the handle of the older XInput interface; both interfaces number the
  // devices alike, so the id found above opens it.
  XDevice* keyboard = XOpenDevice(d, static_cast<XID>(keyboard_id));
  XDevice* mouse = XOpenDevice(d, static_cast<XID>(mouse_id));
  ASSERT_NE(keyboard, nullptr);
  ASSERT_NE(mouse, nullptr);

  // A local key-up alone is no use of the computer.
  XTestFakeDeviceKeyEvent(d, keyboard, 38, False, nullptr, 0, CurrentTime);
  XSync(d, False);
  // The watch selects no release events, so nothing arrives and the whole 200 ms pass.
  EXPECT_EQ(watch->wait_local_input(200ms), false);

  XTestFakeDeviceKeyEvent(d, keyboard, 38, True, nullptr, 0, CurrentTime);
  XTestFakeDeviceKeyEvent(d, keyboard, 38, False, nullptr, 0, CurrentTime);
  XSync(d, False);
  // The wait returns at the first local press it reads; the 5 s are only an upper bound for a slow
  // server.
  EXPECT_EQ(watch->wait_local_input(5s), true);

  XTestFakeDeviceButtonEvent(d, mouse, 1, True, nullptr, 0, CurrentTime);
  XTestFakeDeviceButtonEvent(d, mouse, 1, False, nullptr, 0, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(watch->wait_local_input(5s), true);
  XCloseDevice(d, keyboard);
  XCloseDevice(d, mouse);
}

}  // namespace
}  // namespace quillet::platform::x11
