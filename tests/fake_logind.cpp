// fake_logind: a logind of the tests' own on a private message bus. Prints
// `address unix:path=…` (for DBUS_SYSTEM_BUS_ADDRESS), then each call it
// answers and each inhibitor closed as a line ("Inhibit sleep|…", "Lock c1",
// "closed idle"), until SIGINT or SIGTERM. Lines on standard input change
// its sessions (see FakeLogind: "session c1 65534 x11 greeter :1 1234",
// "user 65534 nobody /run/user/65534", "activate c1", "remove c1",
// "pid 1234 c1"); a line it can't apply is reported on standard error.
//   --no-session      GetSessionByPID answers NoSessionForPID
//   --pid-session ID  GetSessionByPID answers ID for pids no line mapped
//   --never-locked    Lock is taken, but LockedHint never becomes true
//   --deny WHAT       AccessDenied for Inhibit's WHAT (sleep, idle) or Lock
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "quillet/platform/linux/logind/testing/fake_logind.hpp"

namespace {

using quillet::platform::logind::testing::FakeLogind;
using quillet::platform::logind::testing::FakeLogindOptions;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs("usage: fake_logind [--no-session] [--pid-session ID] [--never-locked] [--deny sleep|idle|Lock]…\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeLogindOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-session") {
      options.session_for_pid = false;
    } else if (a == "--pid-session" && i + 1 < argc) {
      options.pid_session = argv[++i];
    } else if (a == "--never-locked") {
      options.locked_after.reset();
    } else if (a == "--deny" && i + 1 < argc) {
      const std::string_view what = argv[++i];
      if (what != "sleep" && what != "idle" && what != "Lock") return usage();
      options.deny.emplace(what);
    } else {
      return usage();
    }
  }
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
  auto fake = FakeLogind::start(std::move(options));
  if (!fake) {
    std::fprintf(stderr, "fake_logind: %s\n", fake.error().chain_text().c_str());
    return 1;
  }
  {
    std::lock_guard lock(out);
    std::printf("address %s\n", (*fake)->address().c_str());
    std::fflush(stdout);
  }
  std::string pending;
  bool input_open = true;
  while (g_stop == 0) {
    pollfd in{0, POLLIN, 0};
    if (!input_open || ::poll(&in, 1, 50) <= 0) {
      if (!input_open) ::usleep(50000);
      continue;
    }
    char buf[1024];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      if (auto changed = (*fake)->change(line); !changed) {
        std::fprintf(stderr, "fake_logind: %s\n", changed.error().chain_text().c_str());
      }
    }
  }
  return 0;
}
