// x_input_recorder: an X server of its own with N monitors side by side and
// a window over all of them that records the input it gets. Prints
// `display :N` and `monitor I WxH+X+Y` lines as quillet-xpattern does, then
// each event as a line of JSON (with whether it was injected), until SIGINT
// or SIGTERM, which also end the X server.
//
// With --screen WxH the screen is larger than the monitors: the spare area
// right of them is where a virtual display goes. Each monitor and the spare
// area show a picture of their own (picture_rgb below). Lines on stdin
// press and let go on the server's own devices, as the computer's user
// would: `key KEYCODE`, `button N`.
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillet/platform/linux/x11/connection.hpp"
#include "quillet/platform/linux/x11/testing/event_recorder.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace {

using namespace quillet;
using platform::x11::testing::EventRecorder;
using platform::x11::testing::Xvfb;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Area `area`'s picture (monitor I is area I, the spare area comes last):
// 64-pixel squares of two shades of the area's own colour, brighter to
// the right, so that a picture shifted or taken from another area doesn't
// match.
std::uint32_t picture_rgb(unsigned area, unsigned x, unsigned y) {
  static constexpr std::uint32_t kColours[] = {0x3060c0, 0xc06030, 0x30c060, 0xc03090, 0x909030};
  const std::uint32_t base = kColours[area % 5];
  const unsigned light = ((x / 64 + y / 64) % 2 == 0 ? 0 : 48) + (x % 256) / 8;
  std::uint32_t out = 0;
  for (int shift : {0, 8, 16}) {
    const unsigned c = std::min(255u, ((base >> shift) & 0xff) + light);
    out |= static_cast<std::uint32_t>(c) << shift;
  }
  return out;
}

base::Result<void> paint(Xvfb& server, unsigned area, int x, unsigned width, unsigned height) {
  const unsigned long window = QUILLET_TRY(server.fill(x, 0, width, height, 0));
  Bytes bgra(std::size_t{width} * height * 4);
  for (unsigned py = 0; py < height; ++py) {
    for (unsigned px = 0; px < width; ++px) {
      const std::uint32_t rgb = picture_rgb(area, px, py);
      std::uint8_t* p = bgra.data() + (std::size_t{py} * width + px) * 4;
      p[0] = rgb & 0xff;
      p[1] = (rgb >> 8) & 0xff;
      p[2] = (rgb >> 16) & 0xff;
      p[3] = 0xff;
    }
  }
  return server.set_background(window, bgra, width, height);
}

// Presses and releases on the server's own keyboard and mouse, as stdin
// asks; on a connection of its own.
void local_devices(std::string display) {
  auto c = platform::x11::Connection::open(display);
  if (!c) return;
  Display* d = c->display();
  XDevice* keyboard = nullptr;
  XDevice* mouse = nullptr;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; i < count; ++i) {
    if (std::string_view(devices[i].name) == "Xvfb keyboard") keyboard = XOpenDevice(d, devices[i].id);
    if (std::string_view(devices[i].name) == "Xvfb mouse") mouse = XOpenDevice(d, devices[i].id);
  }
  if (devices != nullptr) XFreeDeviceList(devices);
  for (std::string line; std::getline(std::cin, line);) {
    unsigned n = 0;
    if (std::sscanf(line.c_str(), "key %u", &n) == 1 && keyboard != nullptr) {
      XTestFakeDeviceKeyEvent(d, keyboard, n, True, nullptr, 0, CurrentTime);
      XTestFakeDeviceKeyEvent(d, keyboard, n, False, nullptr, 0, CurrentTime);
    } else if (std::sscanf(line.c_str(), "button %u", &n) == 1 && mouse != nullptr) {
      XTestFakeDeviceButtonEvent(d, mouse, n, True, nullptr, 0, CurrentTime);
      XTestFakeDeviceButtonEvent(d, mouse, n, False, nullptr, 0, CurrentTime);
    }
    XSync(d, False);
  }
}

int run(unsigned monitors, unsigned width, unsigned height, unsigned screen_width, unsigned screen_height) {
  auto server = Xvfb::start(fmt::format("{}x{}x24", screen_width, screen_height));
  if (!server) {
    std::fprintf(stderr, "x_input_recorder: %s\n", server.error().chain_text().c_str());
    return 1;
  }
  std::vector<Xvfb::Monitor> list;
  for (unsigned i = 0; i < monitors; ++i) {
    list.push_back(Xvfb::Monitor{fmt::format("REC-{}", i), static_cast<int>(i * width), 0, width, height, i == 0});
  }
  auto recorder = [&]() -> base::Result<std::unique_ptr<EventRecorder>> {
    QUILLET_TRY((*server)->set_monitors(list));
    // Painted first: the recording window, shown after, lies above them.
    for (unsigned i = 0; i < monitors; ++i) QUILLET_TRY(paint(**server, i, static_cast<int>(i * width), width, height));
    if (screen_width > monitors * width) {
      QUILLET_TRY(paint(**server, monitors, static_cast<int>(monitors * width), screen_width - monitors * width,
                        screen_height));
    }
    return EventRecorder::open((*server)->display_name());
  }();
  if (!recorder) {
    std::fprintf(stderr, "x_input_recorder: %s\n", recorder.error().chain_text().c_str());
    return 1;
  }
  std::printf("display %s\n", (*server)->display_name().c_str());
  for (unsigned i = 0; i < monitors; ++i) std::printf("monitor %u %ux%u+%u+0\n", i, width, height, i * width);
  std::fflush(stdout);
  std::thread(local_devices, (*server)->display_name()).detach();
  while (g_stop == 0) {
    auto event = (*recorder)->next(std::chrono::milliseconds(200));
    if (!event) {
      std::fprintf(stderr, "x_input_recorder: %s\n", event.error().chain_text().c_str());
      return 1;
    }
    if (*event) {
      std::printf("%s\n", (*event)->json().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned monitors = 1, width = 1920, height = 1080, screen_width = 0, screen_height = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--monitors" && std::sscanf(argv[i + 1], "%u", &monitors) == 1 && monitors >= 1 && monitors <= 4) continue;
    if (a == "--size" && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2 && width >= 16 && height >= 16 &&
        width <= 8192 && height <= 8192) {
      continue;
    }
    if (a == "--screen" && std::sscanf(argv[i + 1], "%ux%u", &screen_width, &screen_height) == 2 &&
        screen_width <= 16384 && screen_height <= 8192) {
      continue;
    }
    std::fputs("usage: x_input_recorder [--monitors N] [--size WxH] [--screen WxH]\n", stderr);
    return 2;
  }
  if (argc % 2 == 0) {
    std::fputs("usage: x_input_recorder [--monitors N] [--size WxH] [--screen WxH]\n", stderr);
    return 2;
  }
  screen_width = std::max(screen_width, width * monitors);
  screen_height = std::max(screen_height, height);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return run(monitors, width, height, screen_width, screen_height);
}
