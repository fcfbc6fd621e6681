// The local keyboard and mouse shut out on Xvfb: the server's own devices
// ("Xvfb keyboard", "Xvfb mouse", driven here through XTest's device
// requests) stand for the computer's; XTest's own device for the injector.
#include "quillet/platform/linux/x11/input_grab.hpp"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "quillet/platform/linux/x11/testing/event_recorder.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::RecordedEvent;

int slave_device_named(Display* d, std::string_view name) {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  // Stays -1 when no device has the name; SetUp asserts on that for the keyboard.
  int id = -1;
  for (int i = 0; i < count; ++i) {
    if (name == devices[i].name) id = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return id;
}

class InputGrabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::Xvfb::start("640x480x24");
    if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
    xvfb_ = std::move(*server);
    // The recorder stands for the desktop: what it receives is what the programs there would get.
    auto recorder = testing::EventRecorder::open(xvfb_->display_name());
    ASSERT_TRUE(recorder) << recorder.error().chain_text();
    recorder_ = std::move(*recorder);
    auto c = Connection::open(xvfb_->display_name());
    ASSERT_TRUE(c);
    local_.emplace(std::move(*c));
    Display* d = local_->display();
    {
      const auto lock = lock_extension_records();
      int event = 0, error = 0, major = 0, minor = 0;
      ASSERT_TRUE(XTestQueryExtension(d, &event, &error, &major, &minor));
    }
    keyboard_id_ = slave_device_named(d, "Xvfb keyboard");
    ASSERT_GE(keyboard_id_, 0);
    // XTest's device requests take an XDevice from XInput 1, while XInput 2 calls go by the bare
    // id, so the keyboard is kept in both forms.
    keyboard_ = XOpenDevice(d, static_cast<XID>(keyboard_id_));
    mouse_ = XOpenDevice(d, static_cast<XID>(slave_device_named(d, "Xvfb mouse")));
    ASSERT_NE(keyboard_, nullptr);
    ASSERT_NE(mouse_, nullptr);
  }
  // gtest calls TearDown even when SetUp skipped or failed, so the pointers may still be null, and
  // local_ may be empty with them.
  void TearDown() override {
    if (keyboard_ != nullptr) XCloseDevice(local_->display(), keyboard_);
    if (mouse_ != nullptr) XCloseDevice(local_->display(), mouse_);
  }

  std::unique_ptr<XInputGrab> open_grab() {
    auto grab = XInputGrab::open(xvfb_->display_name());
    EXPECT_TRUE(grab) << grab.error().chain_text();
    return grab ? std::move(*grab) : nullptr;
  }
  void local_key(unsigned keycode, bool down) {
    XTestFakeDeviceKeyEvent(local_->display(), keyboard_, keycode, down, nullptr, 0, CurrentTime);
    // Waits until the server has handled the request, so that the event has happened by the time
    // the helper returns.
    XSync(local_->display(), False);
  }
  void local_button(unsigned button, bool down) {
    XTestFakeDeviceButtonEvent(local_->display(), mouse_, button, down, nullptr, 0, CurrentTime);
    XSync(local_->display(), False);
  }
  void injected_key(unsigned keycode) {
    // Without a device argument XTest sends the key through its own keyboard, the one that the
    // grab leaves alone.
    XTestFakeKeyEvent(local_->display(), keycode, True, CurrentTime);
    XTestFakeKeyEvent(local_->display(), keycode, False, CurrentTime);
    XSync(local_->display(), False);
  }
  // The recorder's key and button events within `wait`.
  std::vector<RecordedEvent> recorded(std::chrono::milliseconds wait = 300ms) {
    std::vector<RecordedEvent> out;
    const auto end = std::chrono::steady_clock::now() + wait;
    // Runs for the whole of `wait` even after an event has come, since many callers need to show
    // that nothing more arrives.
    while (std::chrono::steady_clock::now() < end) {
      auto e = recorder_->next(20ms);
      EXPECT_TRUE(e);
      if (e && *e && (*e)->kind != RecordedEvent::Kind::motion) out.push_back(**e);
    }
    return out;
  }
  // Waits for the next key or button press, at most 5 s.
  std::optional<RecordedEvent> next_recorded() {
    for (int i = 0; i < 250; ++i) {
      auto e = recorder_->next(20ms);
      // Takes presses only, so that the release of an earlier key still in the queue isn't
      // mistaken for the next one. 250 tries of 20 ms make the 5 s.
      if (e && *e && (*e)->kind != RecordedEvent::Kind::motion && (*e)->down) return **e;
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::EventRecorder> recorder_;
  std::optional<Connection> local_;
  int keyboard_id_ = -1;
  XDevice* keyboard_ = nullptr;
  XDevice* mouse_ = nullptr;
};

TEST_F(InputGrabTest, LocalInputMissesTheDesktopWhileInjectedInputArrives) {
  auto grab = open_grab();
  ASSERT_TRUE(grab);
  EXPECT_TRUE(grab->grab().empty());

  local_key(38, true);
  local_key(38, false);
  EXPECT_EQ(grab->wait(2s), true) << "the local press is seen";
  EXPECT_EQ(grab->wait(100ms), false) << "once";
  EXPECT_TRUE(recorded().empty()) << "nothing reached the desktop";

  injected_key(39);
  auto e = next_recorded();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->keycode, 39u);
  EXPECT_TRUE(e->injected);
  EXPECT_EQ(grab->wait(100ms), false) << "injected input isn't the local user's";

  // Let go: the local keyboard works again.
  grab->ungrab();
  local_key(40, true);
  local_key(40, false);
  // The release of key 39 may still be queued from before; next_recorded passes over it.
  e = next_recorded();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->keycode, 40u);
  EXPECT_FALSE(e->injected);
}

TEST_F(InputGrabTest, AKeyAndAButtonHeldWhenTheGrabBeginsAreLetGoOnce) {
  local_key(50, true);  // Shift held
  local_button(1, true);
  // Both presses have to reach the desktop before the grab begins, so that the server holds the
  // key and the button as down. Reading them here also leaves the recorder empty for the releases.
  auto pressed = recorded();
  ASSERT_EQ(pressed.size(), 2u);

  auto grab = open_grab();
  ASSERT_TRUE(grab);
  EXPECT_TRUE(grab->grab().empty());
  local_key(50, false);
  local_button(1, false);
  (void)grab->wait(300ms);
  // The releases arrive because wait() ran before this: that is where the grab's events are read
  // and passed on through XTest.
  auto released = recorded();
  ASSERT_EQ(released.size(), 2u);
  for (const auto& e : released) EXPECT_FALSE(e.down) << e.json();
  EXPECT_EQ(released[0].keycode, 50u);
  EXPECT_EQ(released[1].button, 1u);

  // Pressed and let go during the grab: nothing to pass on.
  local_key(50, true);
  local_key(50, false);
  (void)grab->wait(300ms);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(InputGrabTest, ADeviceAnotherClientHoldsIsTakenOnALaterTurn) {
  // A second connection acts as the other program, since the server tells the holders of a grab
  // apart by client.
  auto other = Connection::open(xvfb_->display_name());
  ASSERT_TRUE(other);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{keyboard_id_, sizeof bits, bits};
  ASSERT_EQ(XIGrabDevice(other->display(), keyboard_id_, other->root(), CurrentTime, None, XIGrabModeAsync,
                         XIGrabModeAsync, False, &mask),
            Success);

  auto grab = open_grab();
  ASSERT_TRUE(grab);
  auto failures = grab->grab();
  // The one failure is the keyboard's; the mouse is free and is taken by this first call.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].device, "Xvfb keyboard");
  EXPECT_EQ(failures[0].error, "another program holds it");
  // No device has come or gone since, so it is the earlier failure that makes grab() try again.
  EXPECT_EQ(grab->grab().size(), 1u) << "tried again";

  XIUngrabDevice(other->display(), keyboard_id_, CurrentTime);
  // Requests on two connections have no order between them, so the ungrab has to be through before
  // grab() asks over the other one.
  ASSERT_TRUE(other->check("ungrab"));
  EXPECT_TRUE(grab->grab().empty());
  local_key(38, true);
  local_key(38, false);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(InputGrabTest, AGrabEndsWithTheProcessThatHeldIt) {
  // The pipe tells the parent when the child holds its grab; a key sent before that would reach
  // the desktop and fail the test.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Opened after the fork, so that the child has a connection of its own and doesn't share the
    // parent's sockets.
    auto grab = XInputGrab::open(xvfb_->display_name());
    // _exit skips destructors and gtest's own ending, which in the child would act on the parent's
    // X connections.
    if (!grab || !(*grab)->grab().empty()) ::_exit(1);
    const char one = 1;
    (void)::write(ready[1], &one, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  // If the child gave up, its end of the pipe is closed and read returns 0, so the test fails here
  // and doesn't hang.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  local_key(38, true);
  local_key(38, false);
  EXPECT_TRUE(recorded().empty()) << "grabbed by the child";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructor, so ungrab() never ran in the child; the server dropped the grab
  // when the child's connection closed.
  local_key(40, true);
  local_key(40, false);
  auto e = next_recorded();
  ASSERT_TRUE(e) << "the local key arrives with no repair";
  EXPECT_EQ(e->keycode, 40u);
}

}  // namespace
}  // namespace quillet::platform::x11
