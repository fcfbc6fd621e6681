#include "quillet/platform/linux/x11/display_capture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <time.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "quillet/app/host/capture/covered_displays.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {
namespace {

using base::Result;
using capture::OutputEntry;

Result<std::vector<OutputEntry>> read_monitors(Connection& c) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(c.display(), c.root(), True, &count);
  QUILLET_TRY(c.check("XRRGetMonitors", false));
  // Every output off: no monitor, which comes as none.
  if (monitors == nullptr) return std::vector<OutputEntry>{};
  std::vector<OutputEntry> outputs;
  // Monitors privacy mode covers show only black: they aren't displays.
  const std::set<std::string> covered = capture::covered_displays().names();
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    OutputEntry e;
    if (char* name = XGetAtomName(c.display(), m.name)) {
      e.name = name;
      XFree(name);
    }
    if (covered.contains(e.name)) continue;
    e.left = m.x;
    e.top = m.y;
    e.width = static_cast<std::uint32_t>(std::max(m.width, 0));
    e.height = static_cast<std::uint32_t>(std::max(m.height, 0));
    e.primary = m.primary != 0;
    outputs.push_back(std::move(e));
  }
  XRRFreeMonitors(monitors);
  capture::sort_outputs(outputs);
  return outputs;
}

// The extensions the capture needs, their versions negotiated.
struct Extensions {
  int damage_event = 0;
  int randr_event = 0;
  int fixes_event = 0;
  int input_opcode = 0;
};

Result<Extensions> query_extensions(Connection& c) {
  // The first use of each extension on this connection is here.
  const auto lock = lock_extension_records();
  Display* d = c.display();
  Extensions x;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryExtension(d) || !XShmQueryVersion(d, &major, &minor, &pixmaps)) {
    return base::fail("the X server lacks MIT-SHM");
  }
  if (!XDamageQueryExtension(d, &x.damage_event, &error_base) || !XDamageQueryVersion(d, &major, &minor)) {
    return base::fail("the X server lacks DAMAGE");
  }
  if (!XFixesQueryExtension(d, &x.fixes_event, &error_base) || !XFixesQueryVersion(d, &major, &minor) || major < 2) {
    return base::fail("the X server lacks XFIXES 2");
  }
  if (!XRRQueryExtension(d, &x.randr_event, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      std::pair(major, minor) < std::pair(1, 5)) {
    return base::fail("the X server lacks RandR 1.5");
  }
  int input_event = 0;
  major = 2;
  minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &x.input_opcode, &input_event, &error_base) ||
      XIQueryVersion(d, &major, &minor) != Success) {
    return base::fail("the X server lacks XInput 2.2");
  }
  return x;
}

// A picture of one monitor in memory shared with the server: XShmGetImage
// copies the server's pixels straight into it.
class SharedImage {
 public:
  static Result<std::unique_ptr<SharedImage>> create(Connection& c, std::uint32_t width, std::uint32_t height) {
    Display* d = c.display();
    const int screen = DefaultScreen(d);
    auto img = std::unique_ptr<SharedImage>(new SharedImage(c));
    img->image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                  ZPixmap, nullptr, &img->segment_, width, height);
    if (img->image_ == nullptr) return base::fail("XShmCreateImage failed");
    const XImage& i = *img->image_;
    // Packed BGRA in memory is what the frames hold.
    if (i.depth != 24 || i.bits_per_pixel != 32 || i.red_mask != 0xff0000 || i.green_mask != 0xff00 ||
        i.blue_mask != 0xff || i.byte_order != LSBFirst) {
      return base::fail("unsupported desktop pixel format: depth {} at {} bits per pixel", i.depth,
                        i.bits_per_pixel);
    }
    const std::size_t bytes = static_cast<std::size_t>(i.bytes_per_line) * i.height;
    img->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (img->segment_.shmid < 0) return base::fail(base::Error::last_os("shmget"));
    void* address = shmat(img->segment_.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have let go, even
    // if this process dies.
    shmctl(img->segment_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return base::fail(base::Error::last_os("shmat"));
    img->segment_.shmaddr = img->image_->data = static_cast<char*>(address);
    img->segment_.readOnly = False;
    XShmAttach(d, &img->segment_);
    QUILLET_TRY(c.check("XShmAttach"));
    img->attached_ = true;
    return img;
  }

  ~SharedImage() {
    if (attached_ && !c_.lost()) {
      XShmDetach(c_.display(), &segment_);
      XSync(c_.display(), False);
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment's, not Xlib's to free
      XDestroyImage(image_);
    }
  }

  Result<capture::ImageView> grab(std::int32_t x, std::int32_t y) {
    if (!XShmGetImage(c_.display(), c_.root(), image_, x, y, AllPlanes)) {
      QUILLET_TRY(c_.check("XShmGetImage", false));
      return base::fail("XShmGetImage failed");
    }
    QUILLET_TRY(c_.check("XShmGetImage", false));
    const std::size_t pitch = static_cast<std::size_t>(image_->bytes_per_line);
    return capture::ImageView{
        {reinterpret_cast<const std::uint8_t*>(image_->data), pitch * static_cast<std::size_t>(image_->height)},
        pitch, static_cast<std::uint32_t>(image_->width), static_cast<std::uint32_t>(image_->height)};
  }

 private:
  explicit SharedImage(Connection& c) : c_(c) { segment_.shmaddr = nullptr; }
  Connection& c_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class X11Duplication final : public capture::Duplication {
 public:
  X11Duplication(Connection c, Extensions x, std::vector<OutputEntry> layout, OutputEntry output, DrawingPause pause,
                 std::uint64_t covered)
      : c_(std::move(c)),
        x_(x),
        layout_(std::move(layout)),
        output_(std::move(output)),
        pause_(pause),
        covered_(covered) {}

  ~X11Duplication() override {
    image_.reset();
    if (!c_.lost()) {
      if (region_ != None) XFixesDestroyRegion(c_.display(), region_);
      if (damage_ != None) XDamageDestroy(c_.display(), damage_);
    }
  }

  Result<void> start() {
    Display* d = c_.display();
    image_ = QUILLET_TRY(SharedImage::create(c_, output_.width, output_.height));
    damage_ = XDamageCreate(d, c_.root(), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    // A monitor change reaches the root as a configure event, a mode change
    // as a RandR screen change.
    XSelectInput(d, c_.root(), StructureNotifyMask);
    XRRSelectInput(d, c_.root(), RRScreenChangeNotifyMask);
    // A new cursor shape comes as a cursor notify, a moving pointer as raw
    // motion, which the root gets from every device.
    XFixesSelectCursorInput(d, c_.root(), XFixesDisplayCursorNotifyMask);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, c_.root(), &mask, 1);
    return c_.check("watching the display");
  }

  const OutputEntry& output() const override { return output_; }

  Result<std::optional<capture::AcquiredFrame>> acquire_next_frame(base::Duration timeout) override {
    capture::AcquiredFrame frame;
    if (std::exchange(first_, false)) {
      // Changes before this picture are in it.
      XDamageSubtract(c_.display(), damage_, None, None);
      const auto copy_started = std::chrono::steady_clock::now();
      frame.image = capture::DesktopImage{QUILLET_TRY(image_->grab(output_.left, output_.top)), std::nullopt};
      frame.image->copy_started = copy_started;
      if (QUILLET_TRY(fetch_cursor())) frame.shape = cursor_shape();
      frame.pointer = reported_ = QUILLET_TRY(read_pointer());
      return frame;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::uint32_t> first_damage;
    // While a drawing goes on inside the monitor: when it counts as done.
    std::optional<std::chrono::steady_clock::time_point> drawn_at;
    std::chrono::steady_clock::time_point latest_drawn_at;
    // Once a call, so that a pointer moved without motion events is seen too.
    bool pointer_news = true;
    for (;;) {
      bool damaged = false;
      bool layout_event = false;
      bool cursor_news = false;
      while (XPending(c_.display()) > 0) {
        XEvent e;
        XNextEvent(c_.display(), &e);
        if (e.type == x_.damage_event + XDamageNotify) {
          damaged = true;
          if (!first_damage) first_damage = static_cast<std::uint32_t>(reinterpret_cast<XDamageNotifyEvent&>(e).timestamp);
        } else if (e.type == x_.fixes_event + XFixesCursorNotify) {
          cursor_news = true;
        } else if (e.type == GenericEvent && e.xcookie.extension == x_.input_opcode) {
          pointer_news = true;
        } else if (e.type == ConfigureNotify || e.type == x_.randr_event + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&e);
          layout_event = true;
        }
      }
      QUILLET_TRY(c_.check("waiting for changes", false));
      // Covering or uncovering monitors renumbers the displays.
      if (capture::covered_displays().generation() != covered_) return base::fail("the display layout changed");
      if (layout_event && QUILLET_TRY(read_monitors(c_)) != layout_) {
        return base::fail("the display layout changed");
      }
      // A shape that becomes blank hides the pointer where it stands.
      if (cursor_news && QUILLET_TRY(fetch_cursor())) {
        frame.shape = cursor_shape();
        pointer_news = true;
      }
      if (std::exchange(pointer_news, false)) {
        const capture::PointerPosition p = QUILLET_TRY(read_pointer());
        if (p.visible != reported_.visible || (p.visible && p != reported_)) frame.pointer = reported_ = p;
      }
      const auto now = std::chrono::steady_clock::now();
      // Taking the changes re-arms the report: the next piece of the same
      // drawing is reported anew and moves the pause on.
      if (damaged && QUILLET_TRY(damage_inside_monitor())) {
        if (!drawn_at) latest_drawn_at = now + pause_.longest;
        drawn_at = std::min(now + pause_.quiet, latest_drawn_at);
      }
      if (drawn_at && now >= *drawn_at) {
        const auto copy_started = std::chrono::steady_clock::now();
        frame.image = capture::DesktopImage{QUILLET_TRY(image_->grab(output_.left, output_.top)), first_damage};
        frame.image->copy_started = copy_started;
        return frame;
      }
      // The pointer's news wait for a drawing under way: its changes are
      // already taken, so it must come with this frame.
      if (!drawn_at && (frame.pointer || frame.shape)) return frame;
      if (!drawn_at && now >= deadline) return std::nullopt;
      // Events that came in with a reply above are queued already: the
      // socket won't announce them.
      if (XEventsQueued(c_.display(), QueuedAlready) > 0) continue;
      const auto left = (drawn_at ? *drawn_at : deadline) - now;
      pollfd p{ConnectionNumber(c_.display()), POLLIN, 0};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      if (ppoll(&p, 1, &wait, nullptr) < 0 && errno != EINTR) return base::fail(base::Error::last_os("ppoll"));
    }
  }

  // The pointer as read for the frame just returned. A fresh query could find
  // it already moved into this monitor while the frame has it outside, which
  // would read as a cursor drawn into the picture: never so here.
  std::optional<capture::DesktopPoint> system_cursor() override {
    if (blank_) return std::nullopt;
    return pointer_at_;
  }

 private:
  // Takes the changes reported so far (the next change is reported anew)
  // and tells whether any lies inside this monitor.
  Result<bool> damage_inside_monitor() {
    XDamageSubtract(c_.display(), damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(c_.display(), region_, &count);
    QUILLET_TRY(c_.check("XFixesFetchRegion", false));
    bool inside = false;
    const std::int64_t left = output_.left;
    const std::int64_t top = output_.top;
    const std::int64_t right = left + output_.width;
    const std::int64_t bottom = top + output_.height;
    for (int i = 0; i < count && !inside; ++i) {
      const XRectangle& r = rects[i];
      inside = r.x < right && r.x + std::int64_t{r.width} > left && r.y < bottom && r.y + std::int64_t{r.height} > top;
    }
    if (rects != nullptr) XFree(rects);
    return inside;
  }

  // The pointer's hot spot on the desktop.
  Result<capture::DesktopPoint> query_pointer() {
    Window root = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    const Bool same_screen = XQueryPointer(c_.display(), c_.root(), &root, &child, &x, &y, &wx, &wy, &mask);
    QUILLET_TRY(c_.check("XQueryPointer", false));
    if (!same_screen) return base::fail("the pointer is on another screen");
    return capture::DesktopPoint{x, y};
  }

  // Shown on this monitor: its hot spot inside it, and its shape not blank.
  Result<capture::PointerPosition> read_pointer() {
    const capture::DesktopPoint at = pointer_at_ = QUILLET_TRY(query_pointer());
    const std::int64_t x = at.x;
    const std::int64_t y = at.y;
    const bool inside = x >= output_.left && x < output_.left + std::int64_t{output_.width} && y >= output_.top &&
                        y < output_.top + std::int64_t{output_.height};
    return capture::PointerPosition{at.x - hot_x_ - output_.left, at.y - hot_y_ - output_.top, inside && !blank_};
  }

  // Takes the current cursor's picture; false when the server has none to
  // give. XFixes hands premultiplied ARGB, one pixel in each unsigned long;
  // shapes carry straight alpha.
  Result<bool> fetch_cursor() {
    XFixesCursorImage* cursor = XFixesGetCursorImage(c_.display());
    QUILLET_TRY(c_.check("XFixesGetCursorImage", false));
    if (cursor == nullptr) return false;
    const std::size_t pixels = std::size_t{cursor->width} * cursor->height;
    cursor_bytes_.resize(pixels * 4);
    blank_ = true;
    for (std::size_t i = 0; i < pixels; ++i) {
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[i]);
      const std::uint32_t a = argb >> 24;
      std::uint8_t* out = &cursor_bytes_[i * 4];
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t premultiplied = (argb >> (8 * c)) & 0xff;
        out[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (premultiplied * 255 + a / 2) / a));
      }
      out[3] = static_cast<std::uint8_t>(a);
      blank_ = blank_ && a == 0;
    }
    cursor_width_ = cursor->width;
    cursor_height_ = cursor->height;
    hot_x_ = cursor->xhot;
    hot_y_ = cursor->yhot;
    XFree(cursor);
    return true;
  }

  capture::RawPointerShape cursor_shape() const {
    return {capture::PointerShapeType::Color, cursor_width_, cursor_height_, cursor_width_ * 4, hot_x_, hot_y_,
            cursor_bytes_};
  }

  Connection c_;
  Extensions x_;
  std::vector<OutputEntry> layout_;  // every monitor, as at opening
  OutputEntry output_;
  DrawingPause pause_;
  std::uint64_t covered_;  // the covered displays' generation at the opening
  std::unique_ptr<SharedImage> image_;
  Damage damage_ = None;
  XserverRegion region_ = None;
  bool first_ = true;
  capture::PointerPosition reported_;  // the pointer as last reported
  capture::DesktopPoint pointer_at_;   // the hot spot as last read
  // The current cursor: BGRA, straight alpha.
  Bytes cursor_bytes_;
  std::uint32_t cursor_width_ = 0;
  std::uint32_t cursor_height_ = 0;
  std::int32_t hot_x_ = 0;
  std::int32_t hot_y_ = 0;
  bool blank_ = false;  // every pixel clear: how X programs hide the pointer
};

}  // namespace

Result<std::vector<OutputEntry>> X11DisplayBackend::list_outputs() {
  auto c = QUILLET_TRY(Connection::open(display_name_));
  QUILLET_TRY(query_extensions(c));
  return read_monitors(c);
}

Result<std::unique_ptr<capture::Duplication>> X11DisplayBackend::open(std::uint8_t screen) {
  auto c = QUILLET_TRY(Connection::open(display_name_));
  auto extensions = QUILLET_TRY(query_extensions(c));
  // Read before the list, so that a change in between reopens at once.
  const std::uint64_t covered = capture::covered_displays().generation();
  auto layout = QUILLET_TRY(read_monitors(c));
  auto output = QUILLET_TRY(capture::pick_output(layout, screen));
  auto duplication = std::make_unique<X11Duplication>(std::move(c), extensions, std::move(layout), std::move(output),
                                                      pause_, covered);
  QUILLET_TRY(duplication->start());
  return duplication;
}

}  // namespace quillet::platform::x11

namespace quillet::capture {

DisplayBackend& system_display_backend() {
  static platform::x11::X11DisplayBackend backend;
  return backend;
}

}  // namespace quillet::capture
