// A second launcher or a stand-in program for the layer's tests:
//   hold NAME   takes the single-instance lock, prints "held", then "present"
//               for each request, until its standard input closes
//   take NAME   prints "held" when it gets the lock, else asks the holder to
//               present itself and prints "sent" (exit 1)
//   fds         prints the descriptors it was started with
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sorvel/platform/single_instance.hpp"

namespace {

int hold(const char* name) {
  auto instance = sorvel::platform::SingleInstance::try_acquire(name);
  if (!instance) {
    std::printf("error %s\n", instance.error().chain_text().c_str());
    return 2;
  }
  if (!*instance) {
    std::printf("busy\n");
    return 3;
  }
  (*instance)->on_present([] {
    std::printf("present\n");
    std::fflush(stdout);
  });
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

int take(const char* name) {
  auto instance = sorvel::platform::SingleInstance::try_acquire(name);
  if (instance && *instance) {
    std::printf("held\n");
    return 0;
  }
  std::printf(sorvel::platform::send_present(name) ? "sent\n" : "failed\n");
  return 1;
}

int fds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    std::printf("%s\n", e->d_name);
  }
  closedir(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc > 2) return hold(argv[2]);
  if (mode == "take" && argc > 2) return take(argv[2]);
  if (mode == "fds") return fds();
  std::fprintf(stderr, "usage: sorvel_platform_probe hold NAME | take NAME | fds\n");
  return 2;
}
