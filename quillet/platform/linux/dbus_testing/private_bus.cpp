/*
 * Starts a dbus-daemon for a test and learns its address from the first line it prints into a
 * pipe, then ends it and deletes its folder with the object. Two helpers run a service's GLib loop
 * on a thread: start_serving waits for the service's answer, and quit_and_join stops the loop from
 * inside its own context.
 */
#include "quillet/platform/linux/dbus_testing/private_bus.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "quillet/base/testing/child_process.hpp"

extern char** environ;

namespace quillet::platform::dbus_testing {

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::start(std::string_view config) {
  // Made first, so an early return lets the destructor clean up whatever exists by then.
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  bus->folder_ = "/tmp/quillet-session-bus-XXXXXX";
  if (::mkdtemp(bus->folder_.data()) == nullptr) return base::fail(base::Error::last_os("mkdtemp"));
  int out[2];
  // Both ends close on exec; the copy made on descriptor 1 doesn't, so the daemon keeps just its
  // standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(base::Error::last_os("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "dbus-daemon", arg1 = "--session", arg2 = "--nofork", arg3 = "--print-address=1",
              arg4 = "--address=unix:dir=" + bus->folder_;
  if (!config.empty()) {
    arg1 = "--config-file=" + bus->folder_ + "/bus.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the daemon
    // reads the file. Braces meant literally in `config` must be doubled.
    std::ofstream(bus->folder_ + "/bus.conf") << fmt::format(fmt::runtime(config), bus->folder_ + "/bus");
  }
  // With a configuration the list ends one entry early, so no --address is passed.
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), config.empty() ? arg4.data() : nullptr, nullptr};
  const int spawned = posix_spawnp(&bus->daemon_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // After a failed spawn the id is unspecified, and the destructor must not act on it. The error
    // comes from the return value, not errno.
    bus->daemon_ = 0;
    return base::fail(base::Error::os(spawned, "start dbus-daemon"));
  }
  // Our write end is closed by now, so a daemon that exits early ends the pipe instead of leaving
  // it open.
  auto line = base::testing::read_first_line(out[0], std::chrono::seconds(5));
  ::close(out[0]);
  if (!line) return base::fail("dbus-daemon printed no address within 5 s");
  bus->address_ = line->substr(0, line->find('\n'));
  return bus;
}

PrivateBus::~PrivateBus() {
  // The daemon goes before the folder that holds its socket.
  if (daemon_ > 0) base::testing::end_child(daemon_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

base::Result<void> start_serving(std::thread& thread, std::string_view what, Serve serve) {
  // Shared with the thread, which may answer after we gave up waiting.
  auto ready = std::make_shared<std::promise<base::Result<void>>>();
  auto served = ready->get_future();
  // `thread` must not be running yet, as assigning over a joinable thread terminates the program.
  // It stays joinable after a failure too, so the caller still has to join it.
  thread = std::thread([ready, serve = std::move(serve)] { serve(*ready); });
  if (served.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return base::fail("{} didn't start in 10 s", what);
  }
  return served.get();
}

void quit_and_join(GMainContext* context, GMainLoop* loop, std::thread& thread) {
  // Makes a repeated call, or one for a thread that was not started, do nothing.
  if (!thread.joinable()) return;
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return gboolean{G_SOURCE_REMOVE}; }, loop,
      nullptr);
  g_source_attach(quit, context);
  // The context holds its own reference from the attach, so this drops only ours.
  g_source_unref(quit);
  thread.join();
}

}  // namespace quillet::platform::dbus_testing
