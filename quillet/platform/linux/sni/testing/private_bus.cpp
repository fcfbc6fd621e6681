/*
 * Starts a dbus-daemon for a test and learns its address from the first line it prints into a
 * pipe. The object owns the process and the folder of its socket. start() makes the object first
 * and fills it in, so a later failure leaves the cleaning up to the destructor.
 */
#include "quillet/platform/linux/sni/testing/private_bus.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "quillet/base/testing/child_process.hpp"

extern char** environ;

namespace quillet::platform::sni::testing {

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  bus->folder_ = "/tmp/quillet-session-bus-XXXXXX";
  if (::mkdtemp(bus->folder_.data()) == nullptr) return base::fail(base::Error::last_os("mkdtemp"));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe is close-on-exec, but the duplicate made as descriptor 1 is not, so the daemon keeps
  // just that one.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "dbus-daemon", arg1 = "--session", arg2 = "--nofork", arg3 = "--print-address=1",
              arg4 = "--address=unix:dir=" + bus->folder_;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
  const int spawned = posix_spawnp(&bus->daemon_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // The destructor ends a child for a positive pid only, and here there is none.
    bus->daemon_ = 0;
    return base::fail(base::Error::os(spawned, "start dbus-daemon"));
  }
  auto line = base::testing::read_first_line(out[0], std::chrono::seconds(5));
  ::close(out[0]);
  if (!line) return base::fail("dbus-daemon printed no address within 5 s");
  // Without a newline find() gives npos, and the whole text is the address.
  bus->address_ = line->substr(0, line->find('\n'));
  return bus;
}

PrivateBus::~PrivateBus() {
  if (daemon_ > 0) base::testing::end_child(daemon_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace quillet::platform::sni::testing
