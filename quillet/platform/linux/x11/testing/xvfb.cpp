#include "quillet/platform/linux/x11/testing/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "quillet/base/testing/child_process.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

extern char** environ;

namespace quillet::platform::x11::testing {
namespace {

using namespace std::chrono_literals;

// The display number Xvfb writes to the pipe once it listens.
base::Result<std::string> read_display_number(int fd) {
  auto text = base::testing::read_first_line(fd, 20s);
  if (!text) {
    if (text.error() == base::testing::NoLine::timed_out) return base::fail("Xvfb didn't say its display in time");
    return base::fail("Xvfb ended before it was ready");
  }
  std::string name(":");
  name.append(*text, 0, text->find('\n'));
  return name;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::start(std::string_view screen, const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return base::fail(base::Error::last_os("pipe"));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the write end is the child's -displayfd
  const std::string write_fd = std::to_string(fds[1]);
  const std::string screen_text(screen);
  std::vector<const char*> argv = {"Xvfb", "-displayfd", write_fd.c_str(), "-noreset", "-nolisten", "tcp",
                                   "-screen", "0", screen_text.c_str()};
  for (const auto& arg : extra) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return base::fail(base::Error::os(spawned, "start Xvfb"));
  }
  auto name = read_display_number(fds[0]);
  close(fds[0]);
  if (!name) {
    base::testing::end_child(pid, SIGKILL);
    return std::unexpected(std::move(name).error());
  }
  auto connection = Connection::open(*name);
  if (!connection) {
    base::testing::end_child(pid, SIGKILL);
    return std::unexpected(std::move(connection).error());
  }
  return std::unique_ptr<Xvfb>(new Xvfb(pid, *name, std::make_unique<Connection>(std::move(*connection))));
}

Xvfb::Xvfb(pid_t pid, std::string name, std::unique_ptr<Connection> connection)
    : pid_(pid), name_(std::move(name)), connection_(std::move(connection)) {}

Xvfb::~Xvfb() {
  connection_.reset();
  if (pid_ > 0) base::testing::end_child(pid_);
  if (held_name_ >= 0) {
    // The killed server's socket file, which it had no chance to remove;
    // gone before the name is given up, so never a new server's.
    ::unlink(("/tmp/.X11-unix/X" + name_.substr(1)).c_str());
    ::close(held_name_);
  }
}

base::Result<void> Xvfb::set_monitors(const std::vector<Monitor>& monitors) {
  Display* d = connection_->display();
  const Window root = connection_->root();
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
  if (resources == nullptr) return base::fail("XRRGetScreenResourcesCurrent failed");
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    const int outputs = i == 0 ? resources->noutput : 0;
    XRRMonitorInfo* info = XRRAllocateMonitor(d, outputs);
    info->name = XInternAtom(d, m.name.c_str(), False);
    info->primary = m.primary;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = static_cast<int>(m.width);
    info->height = static_cast<int>(m.height);
    info->mwidth = static_cast<int>(m.width * 254 / 960);  // 96 dots per inch
    info->mheight = static_cast<int>(m.height * 254 / 960);
    for (int o = 0; o < outputs; ++o) info->outputs[o] = resources->outputs[o];
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
  }
  XRRFreeScreenResources(resources);
  return connection_->check("XRRSetMonitor");
}

base::Result<void> Xvfb::delete_monitor(std::string_view name) {
  const std::string text(name);
  Display* d = connection_->display();
  XRRDeleteMonitor(d, connection_->root(), XInternAtom(d, text.c_str(), False));
  return connection_->check("XRRDeleteMonitor");
}

base::Result<unsigned long> Xvfb::fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
  Display* d = connection_->display();
  // On a 24-bit true-colour screen a pixel value is 0xRRGGBB.
  const Window w = XCreateSimpleWindow(d, connection_->root(), x, y, width, height, 0, 0, rgb);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &attributes);
  XMapRaised(d, w);
  QUILLET_TRY(connection_->check("showing a window"));
  return w;
}

base::Result<void> Xvfb::recolour(unsigned long window, std::uint32_t rgb) {
  XSetWindowBackground(connection_->display(), window, rgb);
  XClearWindow(connection_->display(), window);
  return connection_->check("recolouring a window");
}

base::Result<void> Xvfb::draw(unsigned long window, ByteView bgra, unsigned width, unsigned height) {
  return put_picture(window, bgra, width, height, false);
}

base::Result<void> Xvfb::set_background(unsigned long window, ByteView bgra, unsigned width, unsigned height) {
  return put_picture(window, bgra, width, height, true);
}

base::Result<void> Xvfb::put_picture(unsigned long window, ByteView bgra, unsigned width, unsigned height,
                                     bool background) {
  if (bgra.size() < std::size_t{width} * height * 4) return base::fail("the picture is smaller than {}x{}", width, height);
  Display* d = connection_->display();
  const int screen = DefaultScreen(d);
  // Xlib only reads the pixels; the image never owns them.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint8_t*>(bgra.data())), width, height, 32,
                               static_cast<int>(width * 4));
  if (image == nullptr) return base::fail("XCreateImage failed");
  // Xlib sends a large image in pieces, and the server serves other clients
  // between them: drawn straight into the window, a capture could take it
  // half drawn. Put into a pixmap first, it reaches the window in one copy,
  // as a program's finished frame does.
  const Pixmap pixmap = XCreatePixmap(d, window, width, height, 24);
  XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, width, height);
  if (background) {
    // The server paints the window from it whenever it is exposed.
    XSetWindowBackgroundPixmap(d, window, pixmap);
    XClearWindow(d, window);
  } else {
    XCopyArea(d, pixmap, window, DefaultGC(d, screen), 0, 0, width, height, 0, 0);
  }
  XFreePixmap(d, pixmap);
  image->data = nullptr;
  XDestroyImage(image);
  return connection_->check("drawing a picture");
}

base::Result<void> Xvfb::move_pointer(int x, int y) {
  XTestFakeMotionEvent(connection_->display(), -1, x, y, CurrentTime);
  return connection_->check("moving the pointer");
}

base::Result<void> Xvfb::set_cursor(std::span<const std::uint32_t> argb, unsigned width, unsigned height,
                                    unsigned hot_x, unsigned hot_y) {
  if (argb.size() < std::size_t{width} * height) return base::fail("the cursor is smaller than {}x{}", width, height);
  XcursorImage* image = XcursorImageCreate(static_cast<int>(width), static_cast<int>(height));
  if (image == nullptr) return base::fail("XcursorImageCreate failed");
  image->xhot = hot_x;
  image->yhot = hot_y;
  std::copy_n(argb.begin(), std::size_t{width} * height, image->pixels);
  Display* d = connection_->display();
  const Cursor cursor = XcursorImageLoadCursor(d, image);
  XcursorImageDestroy(image);
  XDefineCursor(d, connection_->root(), cursor);
  XFreeCursor(d, cursor);  // the root keeps it
  return connection_->check("setting the cursor");
}

void Xvfb::kill_server() {
  if (pid_ <= 0) return;
  base::testing::end_child(pid_, SIGKILL);
  pid_ = 0;
  // Tests run side by side, and an X server takes the lowest display number
  // whose abstract socket name is free: bound here (without listening), the
  // name keeps the number from the next server, and a connection to it is
  // refused at once. Without this a test that reconnected after the kill
  // reached another test's server, which could end in the middle of Xlib's
  // opening, and Xlib ends the process there.
  const std::string socket_name = "/tmp/.X11-unix/X" + name_.substr(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socket_name.begin(), socket_name.end(), address.sun_path + 1);  // sun_path[0] = 0: abstract
  held_name_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  if (held_name_ >= 0 && ::bind(held_name_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(held_name_);
    held_name_ = -1;
  }
}

}  // namespace quillet::platform::x11::testing
