// quillet-xpattern: an X server with known pictures, for the process tests,
// the latency benchmark and scripts/run. It starts an Xvfb of its own with
// monitors side by side (the first one primary), prints its display, and
// draws on each monitor its still picture once, then its band (the draw
// time in blocks and a moving bar) at the chosen rate until SIGINT or
// SIGTERM, which also end the Xvfb. With --screen the screen is larger than
// the monitors, and the spare area right of them (where a virtual display
// goes) shows a still picture of its own.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "tools/xpattern/pattern.hpp"

namespace {

using namespace quillet;
using platform::x11::testing::Xvfb;
namespace xpattern = tools::xpattern;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  unsigned monitors = 2;
  unsigned width = 1920;
  unsigned height = 1080;
  unsigned fps = 60;
  unsigned screen_width = 0;  // 0: the monitors' own
  unsigned screen_height = 0;
  std::string stills;  // where the still pictures go as PPM; empty: nowhere
};

void print_help(std::FILE* to) {
  std::fputs(
      "usage: quillet-xpattern [--monitors N] [--size WxH] [--screen WxH] [--fps F] [--stills DIR]\n\n"
      "  --monitors N   monitors side by side, 1 to 4 (2)\n"
      "  --size WxH     each monitor's size, at least 128x128 (1920x1080)\n"
      "  --screen WxH   the screen's size, when larger than the monitors: the spare area\n"
      "                 right of them shows a still picture of its own (still-N.ppm, N the\n"
      "                 number of monitors)\n"
      "  --fps F        bands drawn a second, 1 to 240 (60)\n"
      "  --stills DIR   also write each monitor's still picture as DIR/still-I.ppm, to compare\n"
      "                 what a controller shows with (the band's rows are black there)\n\n"
      "Prints `display :N`, then `monitor I WxH+X+Y` for each monitor, and draws until\n"
      "SIGINT or SIGTERM, which stop the X server too.\n",
      to);
}

std::optional<Options> parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    if (a == "--monitors") {
      if (std::sscanf(v.c_str(), "%u", &opt.monitors) != 1 || opt.monitors < 1 || opt.monitors > 4) return std::nullopt;
    } else if (a == "--size") {
      if (std::sscanf(v.c_str(), "%ux%u", &opt.width, &opt.height) != 2 || opt.width < 128 || opt.height < 128 ||
          opt.width > 8192 || opt.height > 8192) {
        return std::nullopt;
      }
    } else if (a == "--screen") {
      if (std::sscanf(v.c_str(), "%ux%u", &opt.screen_width, &opt.screen_height) != 2 || opt.screen_width > 16384 ||
          opt.screen_height > 8192) {
        return std::nullopt;
      }
    } else if (a == "--stills") {
      opt.stills = v;
    } else if (a == "--fps") {
      if (std::sscanf(v.c_str(), "%u", &opt.fps) != 1 || opt.fps < 1 || opt.fps > 240) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return opt;
}

// A packed BGRA picture as a binary PPM.
bool write_ppm(const std::string& path, const Bytes& bgra, unsigned width, unsigned height) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  Bytes rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  const bool ok = std::fprintf(f, "P6\n%u %u\n255\n", width, height) > 0 &&
                  std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && ok;
}

void sleep_until(timespec& at, long step_ns) {
  at.tv_nsec += step_ns;
  while (at.tv_nsec >= 1'000'000'000) {
    at.tv_nsec -= 1'000'000'000;
    ++at.tv_sec;
  }
  // A signal cuts the sleep short; the loop then sees the flag.
  (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

int run(const Options& opt) {
  const unsigned screen_width = std::max(opt.screen_width, opt.width * opt.monitors);
  const unsigned screen_height = std::max(opt.screen_height, opt.height);
  auto server = Xvfb::start(fmt::format("{}x{}x24", screen_width, screen_height));
  if (!server) {
    std::fprintf(stderr, "quillet-xpattern: %s\n", server.error().chain_text().c_str());
    return 1;
  }
  Xvfb& x = **server;
  std::vector<Xvfb::Monitor> monitors;
  for (unsigned i = 0; i < opt.monitors; ++i) {
    monitors.push_back(Xvfb::Monitor{.name = fmt::format("XPATTERN-{}", i),
                                     .x = static_cast<int>(i * opt.width),
                                     .y = 0,
                                     .width = opt.width,
                                     .height = opt.height,
                                     .primary = i == 0});
  }
  std::vector<unsigned long> windows;
  auto setup = [&]() -> base::Result<void> {
    QUILLET_TRY(x.set_monitors(monitors));
    for (unsigned i = 0; i < opt.monitors; ++i) {
      auto window = x.fill(monitors[i].x, 0, opt.width, opt.height, 0);
      if (!window) return std::unexpected(std::move(window).error());
      windows.push_back(*window);
      const Bytes still = xpattern::still_picture(i, opt.width, opt.height);
      // As the background, so that the still is back whenever the monitor
      // was covered (privacy mode's black, another window).
      QUILLET_TRY(x.set_background(*window, still, opt.width, opt.height));
      const std::string path = fmt::format("{}/still-{}.ppm", opt.stills, i);
      if (!opt.stills.empty() && !write_ppm(path, still, opt.width, opt.height)) {
        return base::fail("can't write {}", path);
      }
    }
    const unsigned spare = screen_width - opt.width * opt.monitors;
    if (spare >= 128 && screen_height >= 128) {
      const auto window = QUILLET_TRY(x.fill(static_cast<int>(opt.width * opt.monitors), 0, spare, screen_height, 0));
      const Bytes still = xpattern::still_picture(opt.monitors, spare, screen_height);
      QUILLET_TRY(x.set_background(window, still, spare, screen_height));
      const std::string path = fmt::format("{}/still-{}.ppm", opt.stills, opt.monitors);
      if (!opt.stills.empty() && !write_ppm(path, still, spare, screen_height)) return base::fail("can't write {}", path);
    }
    return {};
  };
  if (auto ok = setup(); !ok) {
    std::fprintf(stderr, "quillet-xpattern: %s\n", ok.error().chain_text().c_str());
    return 1;
  }
  std::printf("display %s\n", x.display_name().c_str());
  for (unsigned i = 0; i < opt.monitors; ++i) {
    std::printf("monitor %u %ux%u+%d+0\n", i, opt.width, opt.height, monitors[i].x);
  }
  std::fflush(stdout);

  const unsigned rows = xpattern::band_rows(opt.height);
  Bytes band(std::size_t{opt.width} * rows * 4);
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  for (std::uint64_t frame = 0; g_stop == 0; ++frame) {
    for (unsigned long window : windows) {
      // The time is taken last, so that it is the draw's own.
      xpattern::draw_band(band, opt.width, opt.height, frame, xpattern::monotonic_micros());
      if (auto ok = x.draw(window, band, opt.width, rows); !ok) {
        if (g_stop != 0) break;
        std::fprintf(stderr, "quillet-xpattern: %s\n", ok.error().chain_text().c_str());
        return 1;
      }
    }
    sleep_until(at, 1'000'000'000L / opt.fps);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      print_help(stdout);
      return 0;
    }
  }
  auto opt = parse(argc, argv);
  if (!opt) {
    print_help(stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return run(*opt);
}
