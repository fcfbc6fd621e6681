/*
 * Records the pointer and key input arriving at an X display, noting for each event whether its
 * source is among the devices xtest_devices lists. EventRecorder::open covers the screen with an
 * input-only window, selects XInput 2 events on it and gives it the focus; next() then takes
 * events from Xlib's queue, polling the connection until one arrives or time runs out. Both share
 * the state made in open: the connection, the extension's opcode that identifies its events, and
 * the device ids, which next() renews whenever the device hierarchy changes.
 */
#include "quillet/platform/linux/x11/testing/event_recorder.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/input_source.hpp"

namespace quillet::platform::x11::testing {
namespace {

// Takes code points up to 0x10FFFF, which text_of's ranges ensure. For é, 0xE9, the two-byte
// branch gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The character a keysym types, as a test compares it.
std::string text_of(KeySym s) {
  switch (s) {
    case 0xFF0D: return "\r";
    case 0xFF09: return "\t";
    case 0xFF08: return "\b";
    default: break;
  }
  if ((s >= 0x20 && s <= 0x7E) || (s >= 0xA0 && s <= 0xFF)) return utf8(static_cast<char32_t>(s));
  // A Unicode keysym is the code point plus 0x01000000: 0x01004E2D is U+4E2D, 中.
  if (s >= 0x01000100 && s <= 0x0110FFFF) return utf8(static_cast<char32_t>(s - 0x01000000));
  return {};
}

// Xlib makes the name of a Unicode keysym anew at every call and never frees
// it; the same name, made here.
std::string keysym_name(KeySym s) {
  if (s >= 0x01000100 && s <= 0x0110FFFF) return fmt::format("U{:04X}", s - 0x01000000);
  // The string belongs to Xlib and must not be freed; null, for a keysym without a name, becomes
  // empty.
  const char* name = XKeysymToString(s);
  return name != nullptr ? name : "";
}

}  // namespace

std::string RecordedEvent::json() const {
  // Keeps the keys in the order they're added, where the plain json type would sort them.
  nlohmann::ordered_json j;
  j["type"] = kind == Kind::motion ? "motion" : kind == Kind::button ? "button" : "key";
  j["x"] = x;
  j["y"] = y;
  if (kind == Kind::button) j["button"] = button;
  if (kind == Kind::key) {
    j["keycode"] = keycode;
    j["keysym"] = keysym;
    j["text"] = text;
  }
  if (kind != Kind::motion) j["down"] = down;
  j["injected"] = injected;
  return j.dump();
}

struct EventRecorder::State {
  explicit State(Connection c) : connection(std::move(c)) {}
  Connection connection;
  int opcode = 0;
  Window window = 0;
  std::set<int> injected;
};

EventRecorder::EventRecorder(std::unique_ptr<State> state) : state_(std::move(state)) {}
EventRecorder::~EventRecorder() = default;

// For waiting outside next(). Xlib may already hold events it has read, so a quiet descriptor
// doesn't mean that none are left.
int EventRecorder::fd() const { return ConnectionNumber(state_->connection.display()); }

base::Result<std::unique_ptr<EventRecorder>> EventRecorder::open(std::string_view display) {
  auto c = Connection::open(display);
  if (!c) return std::unexpected(std::move(c).error());
  auto state = std::make_unique<State>(std::move(*c));
  Display* d = state->connection.display();
  int event = 0, error = 0, major = 2, minor = 2;
  {
    const auto lock = lock_extension_records();
    if (!XQueryExtension(d, "XInputExtension", &state->opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      return base::fail("the X server has no XInput 2");
    }
  }
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  // Keeps a window manager from placing, resizing or framing the window, so it stays over the
  // whole screen.
  attributes.override_redirect = True;
  state->window = XCreateWindow(d, state->connection.root(), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int type : {XI_Motion, XI_ButtonPress, XI_ButtonRelease, XI_KeyPress, XI_KeyRelease}) XISetMask(bits, type);
  // Through the master devices each action is reported once; the slave it came from is still in
  // sourceid.
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, state->window, &mask, 1);
  unsigned char root_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(root_bits, XI_HierarchyChanged);
  XIEventMask root_mask{XIAllDevices, sizeof root_bits, root_bits};
  XISelectEvents(d, state->connection.root(), &root_mask, 1);
  XMapRaised(d, state->window);
  XSync(d, False);
  XSetInputFocus(d, state->window, RevertToPointerRoot, CurrentTime);
  // Listed after hierarchy changes were selected, so a device added meanwhile is either in this
  // list or announced by an event.
  state->injected = xtest_devices(d);
  QUILLET_TRY(state->connection.check("show the recording window"));
  return std::unique_ptr<EventRecorder>(new EventRecorder(std::move(state)));
}

base::Result<std::optional<RecordedEvent>> EventRecorder::next(std::chrono::milliseconds timeout) {
  Display* d = state_->connection.display();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Xlib's own queue is emptied before polling: events already read from the socket wouldn't
    // wake poll().
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != state_->opcode || !XGetEventData(d, &e.xcookie)) {
        continue;
      }
      std::optional<RecordedEvent> out;
      if (e.xcookie.evtype == XI_HierarchyChanged) {
        // Not handed to the caller: the loop goes on, and later events are judged by the new list.
        state_->injected = xtest_devices(d);
      } else {
        const auto* de = static_cast<const XIDeviceEvent*>(e.xcookie.data);
        RecordedEvent r;
        r.x = static_cast<int>(std::lround(de->root_x));
        r.y = static_cast<int>(std::lround(de->root_y));
        // deviceid would name the master here, which doesn't tell injected input from real.
        r.injected = state_->injected.contains(de->sourceid);
        switch (de->evtype) {
          case XI_Motion: r.kind = RecordedEvent::Kind::motion; break;
          case XI_ButtonPress:
          case XI_ButtonRelease:
            r.kind = RecordedEvent::Kind::button;
            r.button = static_cast<unsigned>(de->detail);
            r.down = de->evtype == XI_ButtonPress;
            break;
          default: {
            r.kind = RecordedEvent::Kind::key;
            r.keycode = static_cast<unsigned>(de->detail);
            r.down = de->evtype == XI_KeyPress;
            // The keymap as the server has it when the key is read: a client
            // that reads promptly sees each key with the symbol it had then.
            KeySym sym = NoSymbol;
            int per = 0;
            if (KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(r.keycode), 1, &per)) {
              // The second column counts only if the key has one: Shift with a key that has a
              // single symbol still gives that symbol.
              const bool shifted = (de->mods.effective & ShiftMask) != 0 && per > 1 && syms[1] != NoSymbol;
              sym = syms[shifted ? 1 : 0];
              XFree(syms);
            }
            r.keysym = keysym_name(sym);
            r.text = text_of(sym);
          }
        }
        out = std::move(r);
      }
      // Every event whose data was fetched must come through here, which is why the branches above
      // don't return directly.
      XFreeEventData(d, &e.xcookie);
      if (out) return out;
    }
    QUILLET_TRY(state_->connection.check("record input", false));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested after the queue is drained, so even a zero timeout returns an event already waiting.
    if (left.count() <= 0) return std::optional<RecordedEvent>{};
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace quillet::platform::x11::testing
