/*
 * Tells key presses and clicks that XTest injects from those of every other device, by the source
 * device id in XInput 2 raw events. open() selects the events on the root window of a connection
 * of its own and then reads the set of XTest devices. wait_local_input() drains that connection's
 * queue, looks up each event's source in the set, and polls the socket between drains until a
 * local press comes or the time is up. A change of devices arrives in the same queue and refreshes
 * the set, so later events are judged by the new one.
 */
#include "quillet/platform/linux/x11/input_source.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

namespace quillet::platform::x11 {

std::set<int> xtest_devices(Display* d) {
  std::set<int> out;
  // True looks the atom up without creating it. Where no one ever made it no device can carry the
  // property, so the set stays empty and every press counts as local.
  const Atom xtest = XInternAtom(d, "XTEST Device", True);
  if (xtest == None) return out;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard && devices[i].use != XISlavePointer) continue;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of 0 fetches no content: only whether the property exists matters. The call also
    // succeeds for a device without it, which shows as a type of None.
    if (XIGetProperty(d, devices[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                      &data) == Success) {
      if (type != None) out.insert(devices[i].deviceid);
      if (data != nullptr) XFree(data);
    }
  }
  XIFreeDeviceInfo(devices);
  return out;
}

base::Result<LocalInputWatch> LocalInputWatch::open(std::string_view display) {
  auto c = Connection::open(display);
  if (!c) return std::unexpected(std::move(c).error());
  int opcode = 0, event = 0, error = 0;
  // In and out: the version asked for goes in, the server's comes back. From 2.1 on, raw events
  // arrive even while another client holds a grab.
  int major = 2, minor = 2;
  {
    const auto lock = lock_extension_records();
    if (!XQueryExtension(c->display(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(c->display(), &major, &minor) != Success) {
      return base::fail("the X server has no XInput 2");
    }
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(c->display(), c->root(), &mask, 1);
  LocalInputWatch watch(std::move(*c), opcode);
  // Read after the events are selected: a device added in between still queues a hierarchy event,
  // which has the set read again.
  watch.injected_ = xtest_devices(watch.connection_.display());
  QUILLET_TRY(watch.connection_.check("watch the local input"));
  return watch;
}

LocalInputWatch::LocalInputWatch(Connection c, int opcode) : connection_(std::move(c)), opcode_(opcode) {}

base::Result<bool> LocalInputWatch::wait_local_input(std::chrono::milliseconds timeout) {
  Display* d = connection_.display();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Emptied before each poll, since events Xlib has already read from the socket would not wake
    // it.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(d, &e.xcookie)) continue;
      bool local = false;
      if (e.xcookie.evtype == XI_HierarchyChanged) {
        injected_ = xtest_devices(d);
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        local = !injected_.contains(raw->sourceid);
      }
      XFreeEventData(d, &e.xcookie);
      if (local) return true;
    }
    QUILLET_TRY(connection_.check("watch the local input", false));
    // The cast drops the fraction: 5.7 ms left reads as 5, and the poll below gets 6, so it
    // doesn't wake just short of the deadline and spin.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace quillet::platform::x11
