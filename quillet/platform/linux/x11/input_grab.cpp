/*
 * Works in turns that the caller drives: grab() takes the devices not yet held, and wait() handles
 * the connection's events until local input is seen or the time is up. The events tie the two
 * together, because a change of the devices noted during wait() makes the next grab() list them
 * again. Without such a change or an earlier failure, grab() returns without asking the server.
 * The grabs belong to the connection c_, and grabbed_ records them; the members have no lock of
 * their own, so calls must not overlap.
 */
#include "quillet/platform/linux/x11/input_grab.hpp"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <set>

namespace quillet::platform::x11 {
namespace {

std::string grab_error(int status) {
  switch (status) {
    case AlreadyGrabbed:
      return "another program holds it";
    case GrabFrozen:
      return "another program's grab freezes it";
    case GrabNotViewable:
      return "the screen isn't viewable";
    case GrabInvalidTime:
      return "the grab came too late";
    default:
      return fmt::format("XIGrabDevice answered {}", status);
  }
}

bool key_down(Display* d, int keycode) {
  char keys[32] = {};
  XQueryKeymap(d, keys);
  // The server answers with one bit for each of 256 keycodes, so keycode 50 is bit 2 of byte 6.
  // The range check comes first and keeps the index inside the 32 bytes.
  return keycode >= 0 && keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

bool button_down(Display* d, Window root, int button) {
  int pointer = 0;
  // Without an answer the button counts as up, so that no release is sent on a guess.
  if (!XIGetClientPointer(d, None, &pointer)) return false;
  Window r = None, child = None;
  double rx = 0, ry = 0, wx = 0, wy = 0;
  XIButtonState buttons{};
  XIModifierState mods{};
  XIGroupState group{};
  if (!XIQueryPointer(d, pointer, root, &r, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group)) return false;
  // mask_len counts bytes, hence the 8. A button beyond the mask counts as up. The mask is
  // allocated by Xlib and freed here once it has been read.
  const bool down = button >= 0 && button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
  if (buttons.mask != nullptr) XFree(buttons.mask);
  return down;
}

}  // namespace

XInputGrab::XInputGrab(Connection c, int opcode, LocalInputWatch watch)
    : c_(std::move(c)), opcode_(opcode), watch_(std::move(watch)) {}

XInputGrab::~XInputGrab() { ungrab(); }

Result<std::unique_ptr<XInputGrab>> XInputGrab::open(std::string_view display) {
  auto c = QUILLET_TRY(Connection::open(display));
  // major and minor are passed in as the version wanted, 2.2, and XIQueryVersion overwrites them
  // with what the server offers.
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2, xtest_major = 0, xtest_minor = 0;
  {
    const auto lock = lock_extension_records();
    if (!XQueryExtension(c.display(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(c.display(), &major, &minor) != Success) {
      return base::fail("the X server has no XInput 2");
    }
    if (!XTestQueryExtension(c.display(), &event, &error, &xtest_major, &xtest_minor)) {
      return base::fail("the X server has no XTest");
    }
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  // Selected before the first grab() lists the devices, so that a keyboard plugged in after that
  // list still raises an event.
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(c.display(), c.root(), &mask, 1);
  QUILLET_TRY(c.check("watching the input devices"));
  auto watch = QUILLET_TRY(LocalInputWatch::open(display));
  return std::unique_ptr<XInputGrab>(new XInputGrab(std::move(c), opcode, std::move(watch)));
}

std::vector<XInputGrab::Failure> XInputGrab::grab() {
  std::vector<Failure> failures;
  // devices_changed_ starts as true, so the first call goes on. After a failure each call tries
  // again, because another program's letting go of a device needn't show as a change of the
  // devices.
  if (!devices_changed_ && !failing_) return failures;
  // Cleared before the query: a change that comes during it is still queued as an event, and the
  // next wait() sets the flag again.
  devices_changed_ = false;
  Display* d = c_.display();
  const std::set<int> injected = xtest_devices(d);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  std::map<int, std::string> present;
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& dev = devices[i];
    // A grabbed slave floats while its grab lasts, ours or another's.
    if (dev.use != XISlaveKeyboard && dev.use != XISlavePointer && dev.use != XIFloatingSlave) continue;
    if (!dev.enabled || injected.contains(dev.deviceid)) continue;
    present.emplace(dev.deviceid, dev.name != nullptr ? dev.name : "");
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  // Forgets devices that are gone or disabled. A stale id would count as held, and a device that
  // came back under it would be left ungrabbed.
  std::erase_if(grabbed_, [&](const auto& g) { return !present.contains(g.first); });
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_ButtonRelease);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  for (const auto& [id, name] : present) {
    if (grabbed_.contains(id)) continue;
    mask.deviceid = id;
    // The asynchronous modes keep events flowing without a call to release each one. The mask
    // includes the releases, since handle_event needs them for what was held before the grab.
    const int status = XIGrabDevice(d, id, c_.root(), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    if (status == Success) {
      grabbed_.emplace(id, name);
    } else {
      failures.push_back({name, grab_error(status)});
    }
  }
  // An X error on the way counts as a failure as well, under the server's name, so that failing_
  // makes the next call try again.
  if (auto checked = c_.check("grabbing the local input", false); !checked) {
    failures.push_back({"the X server", checked.error().chain_text()});
  }
  failing_ = !failures.empty();
  return failures;
}

void XInputGrab::handle_event(XEvent& e) {
  Display* d = c_.display();
  // The event's data is fetched last, once the event is known to be XInput's, so an early return
  // leaves nothing to free; past this line XFreeEventData must run.
  if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(d, &e.xcookie)) return;
  if (e.xcookie.evtype == XI_HierarchyChanged) {
    devices_changed_ = true;
  } else if (e.xcookie.evtype == XI_KeyRelease) {
    const auto* ev = static_cast<const XIDeviceEvent*>(e.xcookie.data);
    // A key pressed during the grab isn't down for the server, so its release ends here. One held
    // from before still is, and the fake release goes through XTest's device, which isn't grabbed.
    if (key_down(d, ev->detail)) XTestFakeKeyEvent(d, static_cast<unsigned>(ev->detail), False, CurrentTime);
  } else if (e.xcookie.evtype == XI_ButtonRelease) {
    const auto* ev = static_cast<const XIDeviceEvent*>(e.xcookie.data);
    if (button_down(d, c_.root(), ev->detail)) {
      XTestFakeButtonEvent(d, static_cast<unsigned>(ev->detail), False, CurrentTime);
    }
  }
  XFreeEventData(d, &e.xcookie);
}

Result<bool> XInputGrab::wait(std::chrono::milliseconds timeout) {
  Display* d = c_.display();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Xlib may already have read events into its own queue, where poll on the socket wouldn't see
    // them, so the queue is emptied before sleeping.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle_event(e);
    }
    XFlush(d);
    if (c_.lost()) return base::fail("the X server is gone");
    (void)c_.check("passing on a release", false);
    // A zero timeout only asks what has come in so far; the sleeping is left to the poll below,
    // which watches both connections. Even wait(0) gets this far once.
    if (QUILLET_TRY(watch_.wait_local_input(std::chrono::milliseconds(0)))) return true;
    // The cast rounds down: 5.9 ms left counts as 5, and the poll gets 6, so that it doesn't wake
    // just short of the deadline. Less than 1 ms left ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {watch_.fd(), POLLIN, 0}};
    (void)::poll(p, 2, static_cast<int>(left.count()) + 1);
  }
}

void XInputGrab::ungrab() {
  // Makes a second call harmless, such as the destructor's after an explicit ungrab(). On a lost
  // connection there is nothing to send, since the grabs ended with it.
  if (grabbed_.empty() || c_.lost()) return;
  for (const auto& [id, name] : grabbed_) XIUngrabDevice(c_.display(), id, CurrentTime);
  grabbed_.clear();
  (void)c_.check("letting the local input go");
}

}  // namespace quillet::platform::x11
