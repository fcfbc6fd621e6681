/*
 * Puts a virtual display on an X server as a RandR monitor without outputs, and hides local
 * monitors under black windows. Defining and resizing both read the current view, settle the
 * monitor's x and end in place(), which grows the screen when the area doesn't fit. Before growing
 * it records the old size in a root-window property, and delete_monitor() goes by that record to
 * shrink the screen back. The covers share nothing with the main connection: CoverWindows has its
 * own connection and thread, and each cover() replaces the whole set.
 */
#include "quillet/platform/linux/x11/randr_virtual_display.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "quillet/base/thread_name.hpp"

namespace quillet::platform::x11 {
namespace {

namespace vdisp = host::virtual_display;
using vdisp::kGrownScreenProperty;
using vdisp::kVirtualMonitorName;

// Millimetres for a size in pixels at 96 dots an inch, what servers
// without a real screen report.
int millimetres(std::uint32_t pixels) { return static_cast<int>(pixels * 254 / 960); }

Result<void> check_randr_15(Connection& c) {
  const auto lock = lock_extension_records();
  int opcode = 0, event = 0, error = 0, major = 0, minor = 0;
  // Asked of the core first: the RandR library keeps a record of every
  // display it is asked about, which it never frees where the extension
  // is missing.
  if (!XQueryExtension(c.display(), "RANDR", &opcode, &event, &error)) return base::fail("the X server lacks RandR 1.5");
  // The pairs compare the major number first: 1.4 is refused, 1.5 and 2.0 pass.
  if (!XRRQueryExtension(c.display(), &event, &error) || !XRRQueryVersion(c.display(), &major, &minor) ||
      std::pair(major, minor) < std::pair(1, 5)) {
    return base::fail("the X server lacks RandR 1.5");
  }
  return {};
}

}  // namespace

// The black windows over the covered monitors, on a connection and thread
// of their own that raise them again whenever another window is mapped or
// restacked above them. They go with that connection: with the keeper, or
// with the process. The thread closes the connection as it ends: Xlib hangs
// closing a connection whose server went away while another thread read it.
class CoverWindows {
 public:
  // Creates and maps the covers on the caller's thread, then leaves the connection to the new
  // thread, which alone uses it until the destructor has joined it. No lock is needed for that
  // reason; a new method that touches c_ from outside would break it.
  static Result<std::unique_ptr<CoverWindows>> start(std::string_view display, const std::vector<vdisp::ViewMonitor>& areas) {
    auto c = QUILLET_TRY(Connection::open(display));
    Display* d = c.display();
    const int screen = DefaultScreen(d);
    const Pixmap empty = XCreatePixmap(d, c.root(), 1, 1, 1);
    XColor black{};
    const Cursor blank = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
    XFreePixmap(d, empty);
    std::set<Window> windows;
    for (const auto& a : areas) {
      // X refuses a window of zero width or height, and that error would fail the covering of the
      // other monitors too.
      if (a.width == 0 || a.height == 0) continue;
      XSetWindowAttributes attributes{};
      // Keeps the window manager out: it neither frames nor places such a window, so the cover
      // stays exactly over its monitor.
      attributes.override_redirect = True;
      attributes.background_pixel = BlackPixel(d, screen);
      attributes.cursor = blank;
      const Window w = XCreateWindow(d, c.root(), a.x, a.y, a.width, a.height, 0, CopyFromParent, InputOutput,
                                     nullptr, CWOverrideRedirect | CWBackPixel | CWCursor, &attributes);
      XStoreName(d, w, "quillet privacy cover");
      XMapRaised(d, w);
      windows.insert(w);
    }
    // Gives up only the id; the server keeps the cursor for as long as a window uses it.
    XFreeCursor(d, blank);
    // Has the server report each child of the root that is mapped, moved or restacked, which is
    // what watch() waits for.
    XSelectInput(d, c.root(), SubstructureNotifyMask);
    QUILLET_TRY(c.check("covering the local displays"));
    // Nothing ever reads this counter, so once written it stays readable. A stop sent before the
    // thread reaches its poll is therefore not lost.
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return base::fail(base::Error::last_os("eventfd"));
    std::unique_ptr<CoverWindows> keeper(new CoverWindows(std::move(c), std::move(windows), stop));
    try {
      // The raw pointer stays good because the destructor joins the thread before any member goes.
      keeper->thread_ = std::thread([k = keeper.get()] {
        base::set_thread_name("quillet-covers");
        k->run();
      });
    } catch (const std::system_error& e) {
      // Returning destroys the keeper, whose destructor copes with a thread that never started and
      // closes the connection itself.
      return base::fail(base::Error::os(e.code().value(), "starting the covers' thread"));
    }
    return keeper;
  }

  // The order matters: wake the thread, join it, and only then close the descriptor it polls and
  // touch c_, which is the thread's until it has ended.
  ~CoverWindows() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
    // Closing the connection destroys the windows (the thread's end, or here
    // when it never started).
    c_.reset();
  }

 private:
  CoverWindows(Connection c, std::set<Window> windows, int stop)
      : c_(std::move(c)), windows_(std::move(windows)), stop_(stop) {}

  // Flushed here because the thread goes on to poll, where requests still in Xlib's buffer would
  // sit until the next wake-up.
  void raise() {
    for (const Window w : windows_) XRaiseWindow(c_->display(), w);
    XFlush(c_->display());
  }

  // Leaves c_ empty, so the destructor's own reset then has nothing to close.
  void run() {
    watch();
    c_.reset();
  }

  // Returns when a stop is signalled, the connection is lost or poll fails for good; run() closes
  // the connection after each of these.
  void watch() {
    Display* d = c_->display();
    for (;;) {
      // Gathers the whole queue into one flag: ten windows mapped at once cost one round of
      // raising, not ten.
      bool restacked = false;
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        Window w = None;
        if (e.type == MapNotify) w = e.xmap.window;
        if (e.type == ConfigureNotify) w = e.xconfigure.window;
        if (e.type == CirculateNotify) w = e.xcirculate.window;
        // The covers' own events are left out, since raising them causes ConfigureNotify events
        // for them and the thread would answer itself without end.
        if (w != None && !windows_.contains(w)) restacked = true;
      }
      if (restacked) raise();
      if (c_->lost()) return;
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_, POLLIN, 0}};
      // The one-second limit has lost() asked again even when nothing happens. After an
      // interrupted poll revents is still 0, so the loop just goes round.
      if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
    }
  }

  // Optional so that the thread can close the connection while the object lives on.
  std::optional<Connection> c_;
  // Fixed once constructed and read only by the thread.
  std::set<Window> windows_;
  int stop_;
  std::thread thread_;
};

RandrVirtualDisplay::RandrVirtualDisplay(Connection c, std::string display)
    : c_(std::move(c)), display_(std::move(display)) {}

// Defined here, where CoverWindows is complete; the header only declares it, and the unique_ptr
// needs the full type to delete it.
RandrVirtualDisplay::~RandrVirtualDisplay() = default;

// The display's name is kept along with the connection because cover() opens another one to the
// same display.
Result<std::unique_ptr<RandrVirtualDisplay>> RandrVirtualDisplay::open(std::string_view display) {
  auto c = QUILLET_TRY(Connection::open(display));
  QUILLET_TRY(check_randr_15(c));
  return std::unique_ptr<RandrVirtualDisplay>(new RandrVirtualDisplay(std::move(c), std::string(display)));
}

// Copies the items out, so the caller may free data afterwards. Null data or a format other than
// 8, 16 or 32 yields no items from the loop.
vdisp::PropertyValue property_value(std::string type, int format, unsigned long items, const unsigned char* data,
                                    unsigned long after) {
  vdisp::PropertyValue value;
  value.type = std::move(type);
  value.format = format;
  // Xlib hands 32-bit items over as longs, 16-bit ones as shorts.
  for (unsigned long i = 0; i < items && data != nullptr; ++i) {
    if (format == 32) value.items.push_back(reinterpret_cast<const unsigned long*>(data)[i]);
    if (format == 16) value.items.push_back(reinterpret_cast<const unsigned short*>(data)[i]);
    if (format == 8) value.items.push_back(data[i]);
  }
  // Ten 32-bit items read with read_property()'s limit of eight arrive as 8 items with 8 bytes
  // after, and so become 9 here.
  if (after > 0) value.items.push_back(0);
  return value;
}

// Keeps a server that can't be reached apart from one that answers but is too old, so that a
// caller can go on trying the first and give up on the second.
RandrSupport randr_15_support(std::string_view display) {
  auto c = Connection::open(display);
  if (!c) return RandrSupport::Unreachable;
  return check_randr_15(*c) ? RandrSupport::Present : RandrSupport::Lacking;
}

Result<bool> RandrVirtualDisplay::monitor_defined() {
  if (c_.lost()) return base::fail("the X server is gone");
  // Monitor names are atoms. If this one was never made, no monitor can bear it, and the lookup
  // doesn't create it.
  const Atom name = XInternAtom(c_.display(), std::string(kVirtualMonitorName).c_str(), True);
  if (name == None) return false;
  int count = 0;
  // False asks for inactive monitors too, whereas read_view() asks for the active ones only.
  XRRMonitorInfo* monitors = XRRGetMonitors(c_.display(), c_.root(), False, &count);
  QUILLET_TRY(c_.check("XRRGetMonitors", false));
  // No monitor at all comes as none.
  if (monitors == nullptr) return false;
  const bool found = std::any_of(monitors, monitors + count, [&](const XRRMonitorInfo& m) { return m.name == name; });
  XRRFreeMonitors(monitors);
  return found;
}

// Reads the screen's size and limits, then the outputs, then the monitors. The outputs must come
// first: a monitor names its outputs by X id, and output_index turns those into positions in
// view.outputs.
Result<vdisp::DisplayView> RandrVirtualDisplay::read_view() {
  Display* d = c_.display();
  vdisp::DisplayView view;
  Window root_return = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, c_.root(), &root_return, &x, &y, &width, &height, &border, &depth)) {
    QUILLET_TRY(c_.check("XGetGeometry"));
    return base::fail("XGetGeometry failed");
  }
  view.width = width;
  view.height = height;
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (XRRGetScreenSizeRange(d, c_.root(), &min_w, &min_h, &max_w, &max_h)) {
    view.max_width = static_cast<std::uint32_t>(std::max(max_w, 0));
    view.max_height = static_cast<std::uint32_t>(std::max(max_h, 0));
  } else {
    // With no range known the current size counts as the limit, so place() refuses to grow the
    // screen.
    view.max_width = width;
    view.max_height = height;
  }
  std::map<RROutput, std::size_t> output_index;
  // The Current variant returns what the server already knows, without the slow probing of the
  // hardware that XRRGetScreenResources may cause.
  if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, c_.root())) {
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (info == nullptr) continue;
      vdisp::ViewOutput out;
      out.name.assign(info->name, static_cast<std::size_t>(std::max(info->nameLen, 0)));
      out.connection = info->connection == RR_Connected      ? vdisp::ViewOutput::Connection::Connected
                       : info->connection == RR_Disconnected ? vdisp::ViewOutput::Connection::Disconnected
                                                             : vdisp::ViewOutput::Connection::Unknown;
      // An output without a CRTC is off and keeps no mode; the same goes for a CRTC whose mode id
      // matches none in the list.
      if (info->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
          for (int m = 0; m < res->nmode; ++m) {
            const XRRModeInfo& mode = res->modes[m];
            if (mode.id == crtc->mode) {
              // Clock and totals are passed on raw. A refresh rate follows from them as 148500000
              // / (2200 * 1125) = 60, but a server may report totals of zero, so a reader must
              // check before dividing.
              out.mode = vdisp::CrtcMode{mode.width, mode.height, mode.dotClock, mode.hTotal, mode.vTotal};
            }
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
      // The position in view.outputs, not i: if the second of three outputs gave no info, the
      // third gets index 1.
      output_index[res->outputs[i]] = view.outputs.size();
      view.outputs.push_back(std::move(out));
    }
    XRRFreeScreenResources(res);
  }
  QUILLET_TRY(c_.check("reading the RandR outputs", false));
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, c_.root(), True, &count);
  QUILLET_TRY(c_.check("XRRGetMonitors", false));
  // No monitor at all (every output off) comes as none.
  if (monitors == nullptr) return view;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    vdisp::ViewMonitor monitor;
    if (char* name = XGetAtomName(d, m.name)) {
      monitor.name = name;
      XFree(name);
    } else {
      (void)c_.check("naming a monitor");  // an unnamed monitor is no failure of the look
    }
    // Outputs that were skipped above are dropped here. The virtual monitor has none, so its list
    // stays empty.
    for (int o = 0; o < m.noutput; ++o) {
      if (auto it = output_index.find(m.outputs[o]); it != output_index.end()) monitor.outputs.push_back(it->second);
    }
    monitor.x = m.x;
    monitor.y = m.y;
    monitor.width = static_cast<std::uint32_t>(std::max(m.width, 0));
    monitor.height = static_cast<std::uint32_t>(std::max(m.height, 0));
    monitor.primary = m.primary != 0;
    view.monitors.push_back(std::move(monitor));
  }
  XRRFreeMonitors(monitors);
  return view;
}

// Takes a view read just before the call: whether the monitor fits and how far the screen may grow
// are judged by it alone.
Result<void> RandrVirtualDisplay::place(Mode mode, int x, const vdisp::DisplayView& view) {
  Display* d = c_.display();
  // Summed in 64 bits so that a very large width can't wrap round and seem to fit. At x 1920 a
  // width of 1920 needs 3840 and fits a 3840 wide screen; a width of 2560 needs 4480 and doesn't.
  const auto need_w = static_cast<std::uint64_t>(x) + mode.width;
  if (need_w > view.width || mode.height > view.height) {
    const auto grown_w = static_cast<std::uint32_t>(std::max<std::uint64_t>(view.width, need_w));
    // Each side takes the larger value, so growing never shrinks the other: a 1920x1200 screen
    // given a 1920x1080 monitor at x 1920 becomes 3840x1200.
    const std::uint32_t grown_h = std::max(view.height, mode.height);
    if (grown_w > view.max_width || grown_h > view.max_height) {
      return base::fail("there is no room for a {}x{} display right of the local ones (the screen is {}x{}, at most {}x{})",
                        mode.width, mode.height, view.width, view.height, view.max_width, view.max_height);
    }
    // The size before the first growing is what a disable goes back to.
    const auto earlier = vdisp::grown_screen_from(QUILLET_TRY(read_property(kGrownScreenProperty)));
    // Growing 1920x1080 to 3840x1080 and later to 4480x1440 records 1920x1080 as the earlier size
    // both times; taking the view's size the second time would leave the screen at 3840x1080 after
    // a disable.
    const unsigned long before_w = earlier ? earlier->before_width : view.width;
    const unsigned long before_h = earlier ? earlier->before_height : view.height;
    // Written before the resize: if the process ends in between, the record doesn't match the
    // screen and delete_monitor() just drops it. The other way round, a grown screen could be left
    // without a record.
    QUILLET_TRY(write_cardinals(kGrownScreenProperty, {before_w, before_h, grown_w, grown_h}));
    XRRSetScreenSize(d, c_.root(), static_cast<int>(grown_w), static_cast<int>(grown_h), millimetres(grown_w),
                     millimetres(grown_h));
    QUILLET_TRY(c_.check("growing the screen"));
  }
  // Zero outputs: the monitor is only an area of the screen with a name.
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  if (monitor == nullptr) return base::fail("XRRAllocateMonitor failed");
  monitor->name = XInternAtom(d, std::string(kVirtualMonitorName).c_str(), False);
  monitor->primary = False;
  monitor->automatic = False;
  monitor->x = x;
  monitor->y = 0;
  monitor->width = static_cast<int>(mode.width);
  monitor->height = static_cast<int>(mode.height);
  monitor->mwidth = millimetres(mode.width);
  monitor->mheight = millimetres(mode.height);
  // A monitor that already has this name is replaced, which is how resize_monitor() changes the
  // size without deleting first.
  XRRSetMonitor(d, c_.root(), monitor);
  XRRFreeMonitors(monitor);
  return c_.check("defining the monitor");
}

// Does nothing when the monitor exists, even at another size; changing it is left to
// resize_monitor().
Result<void> RandrVirtualDisplay::define_monitor(Mode mode) {
  if (QUILLET_TRY(monitor_defined())) return {};
  const vdisp::DisplayView view = QUILLET_TRY(read_view());
  // The furthest right edge of the active monitors: 1920 wide at 0 and 1280 wide at 1920 give
  // 3200. With no monitor left it stays 0 and the virtual one starts at the screen's left edge.
  std::int64_t right = 0;
  for (const auto& m : view.monitors) right = std::max<std::int64_t>(right, std::int64_t{m.x} + m.width);
  return place(mode, static_cast<int>(right), view);
}

// Keeps the monitor's x, so the desktop's other parts stay where they are; only the size and, if
// needed, the screen change.
Result<void> RandrVirtualDisplay::resize_monitor(Mode mode) {
  const vdisp::DisplayView view = QUILLET_TRY(read_view());
  for (const auto& m : view.monitors) {
    if (m.name && *m.name == kVirtualMonitorName) return place(mode, m.x, view);
  }
  return base::fail("the virtual display isn't defined");
}

// Goes on to the size record even when the monitor is already gone, so it also tidies up after an
// earlier process. The record is deleted last: a failure on the way returns with it still in
// place, and a later call can try the shrinking again.
Result<void> RandrVirtualDisplay::delete_monitor() {
  uncover();
  Display* d = c_.display();
  if (QUILLET_TRY(monitor_defined())) {
    XRRDeleteMonitor(d, c_.root(), XInternAtom(d, std::string(kVirtualMonitorName).c_str(), False));
    QUILLET_TRY(c_.check("deleting the monitor"));
  }
  auto property = QUILLET_TRY(read_property(kGrownScreenProperty));
  if (const auto grown = vdisp::grown_screen_from(property)) {
    // With a record of 1920x1080 grown to 3840x1080, a screen that is still 3840x1080 goes back to
    // 1920x1080, while one that is now 2560x1440 keeps its size.
    const vdisp::DisplayView view = QUILLET_TRY(read_view());
    // A screen someone resized since is theirs now.
    if (view.width == grown->width && view.height == grown->height && grown->before_width <= view.max_width &&
        grown->before_height <= view.max_height) {
      XRRSetScreenSize(d, c_.root(), static_cast<int>(grown->before_width), static_cast<int>(grown->before_height),
                       millimetres(grown->before_width), millimetres(grown->before_height));
      QUILLET_TRY(c_.check("shrinking the screen back"));
    }
  }
  // Also removes a property that grown_screen_from() couldn't make sense of.
  if (property) QUILLET_TRY(delete_property(kGrownScreenProperty));
  return {};
}

// The old covers and their thread are gone before the new ones start, so after a failure none are
// left. An empty list still starts the thread, with no windows.
Result<void> RandrVirtualDisplay::cover(const std::vector<ViewMonitor>& monitors) {
  covers_.reset();
  covers_ = QUILLET_TRY(CoverWindows::start(display_, monitors));
  return {};
}

void RandrVirtualDisplay::uncover() { covers_.reset(); }

// A property that doesn't exist is an empty optional, not a failure; failures are kept for trouble
// with the X server.
Result<std::optional<vdisp::PropertyValue>> RandrVirtualDisplay::read_property(std::string_view name) {
  Display* d = c_.display();
  const Atom atom = XInternAtom(d, std::string(name).c_str(), True);
  if (atom == None) return std::optional<vdisp::PropertyValue>{};
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Any client may write these: a few items are all that is read.
  const int status = XGetWindowProperty(d, c_.root(), atom, 0, 8, False, AnyPropertyType, &type, &format, &items,
                                        &after, &data);
  QUILLET_TRY(c_.check("reading a property of the root window", false));
  if (status != Success || type == None) {
    if (data != nullptr) XFree(data);
    return std::optional<vdisp::PropertyValue>{};
  }
  std::string type_name;
  if (char* text = XGetAtomName(d, type)) {
    type_name = text;
    XFree(text);
  }
  vdisp::PropertyValue value = property_value(std::move(type_name), format, items, data, after);
  if (data != nullptr) XFree(data);
  return std::optional<vdisp::PropertyValue>(std::move(value));
}

// Takes longs because Xlib expects 32-bit items in that type, even where a long has 64 bits; an
// array of 32-bit integers would be misread there. The old value is replaced whole.
Result<void> RandrVirtualDisplay::write_cardinals(std::string_view name, const std::vector<unsigned long>& items) {
  Display* d = c_.display();
  const Atom atom = XInternAtom(d, std::string(name).c_str(), False);
  XChangeProperty(d, c_.root(), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  return c_.check("writing a property of the root window");
}

// Deleting what was never there succeeds, so callers needn't ask first.
Result<void> RandrVirtualDisplay::delete_property(std::string_view name) {
  Display* d = c_.display();
  const Atom atom = XInternAtom(d, std::string(name).c_str(), True);
  if (atom == None) return {};
  XDeleteProperty(d, c_.root(), atom);
  return c_.check("deleting a property of the root window");
}

}  // namespace quillet::platform::x11
