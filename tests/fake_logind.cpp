// fake_logind: a logind of the tests' own on a private message bus. Prints
// `address unix:path=…` (for DBUS_SYSTEM_BUS_ADDRESS), then each call it
// answers and each inhibitor closed as a line ("Inhibit sleep|…", "Lock c1",
// "closed idle"), until SIGINT or SIGTERM.
//   --no-session      GetSessionByPID answers NoSessionForPID
//   --never-locked    Lock is taken, but LockedHint never becomes true
//   --deny WHAT       AccessDenied for Inhibit's WHAT (sleep, idle) or Lock
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "quillet/platform/linux/logind/testing/fake_logind.hpp"

namespace {

using quillet::platform::logind::testing::FakeLogind;
using quillet::platform::logind::testing::FakeLogindOptions;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fputs("usage: fake_logind [--no-session] [--never-locked] [--deny sleep|idle|Lock]…\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeLogindOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-session") {
      options.session_for_pid = false;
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
  while (g_stop == 0) ::usleep(50000);
  return 0;
}
