// x_input_recorder: an X server of its own with N monitors side by side and
// a window over all of them that records the input it gets. Prints
// `display :N` and `monitor I WxH+X+Y` lines as quillet-xpattern does, then
// each event as a line of JSON (with whether it was injected), until SIGINT
// or SIGTERM, which also end the X server.
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillet/platform/linux/x11/testing/event_recorder.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace {

using namespace quillet;
using platform::x11::testing::EventRecorder;
using platform::x11::testing::Xvfb;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int run(unsigned monitors, unsigned width, unsigned height) {
  auto server = Xvfb::start(fmt::format("{}x{}x24", width * monitors, height));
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
    return EventRecorder::open((*server)->display_name());
  }();
  if (!recorder) {
    std::fprintf(stderr, "x_input_recorder: %s\n", recorder.error().chain_text().c_str());
    return 1;
  }
  std::printf("display %s\n", (*server)->display_name().c_str());
  for (unsigned i = 0; i < monitors; ++i) std::printf("monitor %u %ux%u+%u+0\n", i, width, height, i * width);
  std::fflush(stdout);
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
  unsigned monitors = 1, width = 1920, height = 1080;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--monitors" && std::sscanf(argv[i + 1], "%u", &monitors) == 1 && monitors >= 1 && monitors <= 4) continue;
    if (a == "--size" && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2 && width >= 16 && height >= 16 &&
        width <= 8192 && height <= 8192) {
      continue;
    }
    std::fputs("usage: x_input_recorder [--monitors N] [--size WxH]\n", stderr);
    return 2;
  }
  if (argc % 2 == 0) {
    std::fputs("usage: x_input_recorder [--monitors N] [--size WxH]\n", stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return run(monitors, width, height);
}
