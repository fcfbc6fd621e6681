/*
 * Plays input records into an X server through XTest, connecting on the first injection and again
 * after the connection was lost. inject hands the records to play, which translates them into X
 * actions, queues each in order and flushes at the end. Text is typed by binding its keysyms to
 * keycodes that have no symbol; the bindings are kept between calls for reuse, and idle or the
 * destructor gives them back.
 */
#include "quillet/platform/linux/x11/xtest_injector.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/xtest_keys.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const base::log::Target kInjectLog{"quillet_lib::host::input"};

// Bindings are given back after this long without input.
constexpr auto kRestoreAfter = 2000ms;
// A keycode just used is rebound only after this long: Xlib applies a keymap
// change as it reads it off the socket, so a client that reads the key and
// the change in one go would see the key with its new symbol. Only text with
// more distinct characters in flight than there are spare keycodes waits.
constexpr auto kRebindGap = 20ms;

struct Binding {
  unsigned keycode;
  unsigned long keysym = 0;  // 0: unbound
  // The clock's epoch makes a keycode never used the oldest, so it is taken before any used one.
  Steady::time_point used{};
};

// Keycodes of the server's keyboard that have no symbol.
std::vector<unsigned> spare_keycodes(Display* d) {
  int min = 0;
  int max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<unsigned> spare;
  // With no spare keycodes text can't be typed, but keys and the pointer still work.
  if (map == nullptr) return spare;
  for (int k = min; k <= max; ++k) {
    // One row of `per` symbols for each keycode: with min 8 and 7 symbols a row, keycode 10 starts
    // at index 14.
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(k - min) * per;
    if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) spare.push_back(static_cast<unsigned>(k));
  }
  XFree(map);
  return spare;
}

// Our keycodes are evdev's; another server's would press other keys.
void warn_unless_evdev(Display* d) {
  // Once for the process, however many backends connect or reconnect.
  static std::once_flag warned;
  XkbDescPtr xkb = XkbAllocKeyboard();
  if (xkb == nullptr) return;
  // Stays empty when the name can't be read, which warns as well.
  std::string name;
  if (XkbGetNames(d, XkbKeycodesNameMask, xkb) == Success && xkb->names != nullptr && xkb->names->keycodes != None) {
    if (char* text = XGetAtomName(d, xkb->names->keycodes)) {
      name = text;
      XFree(text);
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (!name.starts_with("evdev")) {
    std::call_once(warned, [&] {
      QLOG_WARN(kInjectLog, "the X server's keycodes are \"{}\", not evdev's: keys may land on other keys", name);
    });
  }
}

class XTestBackend final : public input::InjectionBackend {
 public:
  explicit XTestBackend(std::string display) : display_(std::move(display)) {}
  ~XTestBackend() override {
    // The bindings live in the server's keymap and would outlast this client. A lost connection
    // can't carry the change, so it is left alone.
    if (connection_ && !connection_->lost()) restore();
  }

  void inject(std::span<const input::InputRecord> records) override {
    if (auto done = play(records); !done) {
      // Logs the first failure of a run only; a success arms the warning again.
      if (!warned_) QLOG_WARN(kInjectLog, "can't inject input: {}", done.error());
      warned_ = true;
      // Other errors keep the connection and its bindings. A lost one is dropped, and the next
      // call connects anew.
      if (connection_ && connection_->lost()) drop();
      return;
    }
    warned_ = false;
  }

  std::optional<std::chrono::milliseconds> idle_after() const override {
    // Asks for an idle call only while some keycode is bound, as there is nothing else to give
    // back.
    const bool bound = std::ranges::any_of(bindings_, [](const Binding& b) { return b.keysym != 0; });
    return bound ? std::optional(kRestoreAfter) : std::nullopt;
  }
  void idle() override {
    if (!connection_ || connection_->lost()) return drop();
    restore();
    // The connection may have been lost during the restore itself.
    if (connection_->lost()) drop();
  }

 private:
  base::Result<void> connect() {
    if (connection_) return {};
    auto c = Connection::open(display_);
    if (!c) return std::unexpected(std::move(c).error());
    int event = 0, error = 0, major = 0, minor = 0;
    {
      const auto lock = lock_extension_records();
      if (!XTestQueryExtension(c->display(), &event, &error, &major, &minor)) {
        return base::fail("the X server has no XTest extension");
      }
    }
    warn_unless_evdev(c->display());
    bindings_.clear();
    for (unsigned k : spare_keycodes(c->display())) bindings_.push_back(Binding{k});
    QUILLET_TRY(c->check("read the keyboard mapping"));
    // Kept only once every step has succeeded, so a failure above leaves no connection and the
    // next injection starts over.
    connection_.emplace(std::move(*c));
    return {};
  }

  void drop() {
    // Both go together: the bindings describe the keymap of the server behind this connection.
    connection_.reset();
    bindings_.clear();
  }

  base::Result<void> play(std::span<const input::InputRecord> records) {
    QUILLET_TRY(connect());
    Display* d = connection_->display();
    input::ScreenRect root{};
    // Only absolute motion needs the root's size, and reading it costs a round trip. It is read
    // anew for each such batch, so a resized screen is followed.
    const bool absolute = std::ranges::any_of(records, [](const input::InputRecord& r) {
      const auto* m = std::get_if<input::MouseRecord>(&r.value);
      return m != nullptr && (m->flags & input::mouse_flags::kAbsolute) != 0;
    });
    if (absolute) QUILLET_TRY(read_root(root));
    for (const XAction& action : translate_records(records, root, wheel_)) perform(d, action);
    XFlush(d);
    return connection_->check("inject input", false);
  }

  base::Result<void> read_root(input::ScreenRect& root) {
    Window root_window = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(connection_->display(), connection_->root(), &root_window, &x, &y, &width, &height, &border,
                      &depth)) {
      return connection_->check("read the root window's size");
    }
    root = input::ScreenRect{x, y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    return {};
  }

  void perform(Display* d, const XAction& action) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, XMotion>) {
            // Screen -1 stands for the one the pointer is on.
            XTestFakeMotionEvent(d, -1, a.x, a.y, CurrentTime);
          } else if constexpr (std::is_same_v<A, XRelativeMotion>) {
            XTestFakeRelativeMotionEvent(d, a.dx, a.dy, CurrentTime);
          } else if constexpr (std::is_same_v<A, XButton>) {
            XTestFakeButtonEvent(d, a.button, a.down ? True : False, CurrentTime);
          } else if constexpr (std::is_same_v<A, XKey>) {
            // Sent by keycode, so what it types depends on the server's layout and modifiers; text
            // goes by keysym instead.
            XTestFakeKeyEvent(d, a.keycode, a.down ? True : False, CurrentTime);
          } else {
            type(d, a.keysym);
          }
        },
        action);
  }

  void type(Display* d, unsigned long keysym) {
    Binding* b = binding_for(d, keysym);
    if (b == nullptr) {
      if (!warned_no_keycode_) QLOG_WARN(kInjectLog, "no free keycode to type text on: the text is dropped");
      // Never reset, so this is logged once for the backend's life, even across reconnects.
      warned_no_keycode_ = true;
      return;
    }
    XTestFakeKeyEvent(d, b->keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, b->keycode, False, CurrentTime);
    // Stamped after the key is queued; both the choice of the oldest binding and the rebind gap
    // count from here.
    b->used = Steady::now();
  }

  // The keycode bound to `keysym`, binding the least recently used one when
  // none is.
  Binding* binding_for(Display* d, unsigned long keysym) {
    if (bindings_.empty()) return nullptr;
    auto bound = std::ranges::find(bindings_, keysym, &Binding::keysym);
    if (bound != bindings_.end()) return &*bound;
    // With two spare keycodes, "abca" puts a on the first and b on the second; c then replaces a,
    // and the last a replaces b.
    Binding& b = *std::ranges::min_element(bindings_, {}, &Binding::used);
    // An unbound keycode has no symbol to take away, so it is bound without a wait.
    if (b.keysym != 0) {
      const auto free_at = b.used + kRebindGap;
      if (Steady::now() < free_at) {
        // Sends the queued keys before sleeping. Left in Xlib's buffer, they would reach the
        // server together with the keymap change and the gap would be lost. A key used 5 ms ago
        // leaves about 15 ms to sleep.
        XSync(d, False);
        std::this_thread::sleep_until(free_at);
      }
    }
    KeySym syms[2] = {keysym, keysym};  // both levels, whatever the modifiers
    XChangeKeyboardMapping(d, static_cast<int>(b.keycode), 2, syms, 1);
    b.keysym = keysym;
    return &b;
  }

  // Every spare keycode back to no symbol.
  void restore() {
    // Needs an open connection, which both callers check first.
    Display* d = connection_->display();
    for (Binding& b : bindings_) {
      if (b.keysym == 0) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, static_cast<int>(b.keycode), 2, none, 1);
      b.keysym = 0;
    }
    // Done once the server has them: a program that reads the keymap next
    // sees it given back.
    XSync(d, False);
  }

  std::string display_;
  std::optional<Connection> connection_;
  std::vector<Binding> bindings_;
  // Belongs to the backend, not the connection: drop leaves it as it is.
  WheelRest wheel_;
  bool warned_ = false;
  bool warned_no_keycode_ = false;
};

}  // namespace

std::unique_ptr<input::InjectionBackend> xtest_injection_backend(std::string display) {
  // Nothing is opened here: an unreachable display shows only as a logged warning at the first
  // injection.
  return std::make_unique<XTestBackend>(std::move(display));
}

}  // namespace quillet::platform::x11
