// fake_systemd: a systemd of the tests' own for the program's unit, on a bus
// the test already runs (fake_logind's). Prints each call it answers, each
// notify message and the unit process's end as a line ("StartUnit
// quillet.service", "notify READY=1", "exited 0"), until SIGINT or SIGTERM,
// which stop the unit first and wait up to 20 s for it.
//   fake_systemd --bus ADDRESS [--start] [--never-stops] [--root DIR] [-- COMMAND…]
//   --start         starts the unit at once
//   --root DIR      the unit is the one installed under DIR, read again at
//                   every Reload
//   --never-stops   StopUnit is taken, but nothing is sent to the unit
// Lines on standard input: "start" and "stop" act as StartUnit and StopUnit
// do.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "quillet/platform/linux/logind/bus.hpp"
#include "quillet/platform/linux/systemd/testing/fake_systemd.hpp"
#include "quillet/platform/linux/systemd/unit_client.hpp"

namespace {

using quillet::platform::systemd::UnitClient;
using quillet::platform::systemd::testing::FakeSystemd;
using quillet::platform::systemd::testing::FakeSystemdOptions;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs("usage: fake_systemd --bus ADDRESS [--start] [--never-stops] [--root DIR] [-- COMMAND…]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeSystemdOptions options;
  std::string bus;
  bool start = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--bus" && i + 1 < argc) {
      bus = argv[++i];
    } else if (a == "--start") {
      start = true;
    } else if (a == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else if (a == "--never-stops") {
      options.never_stops = true;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      return usage();
    }
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (bus.empty()) return usage();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  static std::mutex out;
  options.on_record = [](const std::string& line) {
    std::lock_guard lock(out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto fake = FakeSystemd::start(bus, std::move(options));
  if (!fake) {
    std::fprintf(stderr, "fake_systemd: %s\n", fake.error().chain_text().c_str());
    return 1;
  }
  {
    std::lock_guard lock(out);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  UnitClient unit(bus);
  auto act = [&](std::string_view what) {
    auto done = what == "start" ? unit.start_unit() : unit.stop_unit();
    if (!done) std::fprintf(stderr, "fake_systemd: %s: %s\n", std::string(what).c_str(), done.error().chain_text().c_str());
  };
  if (start) act("start");
  std::string pending;
  bool input_open = true;
  while (g_stop == 0) {
    pollfd in{0, POLLIN, 0};
    if (!input_open || ::poll(&in, 1, 50) <= 0) {
      if (!input_open) ::usleep(50000);
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "start" || line == "stop") act(line);
    }
  }
  // Stopped as systemd stops its units when it goes.
  act("stop");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string s = (*fake)->active_state();
    if (s == "inactive" || s == "failed" || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
