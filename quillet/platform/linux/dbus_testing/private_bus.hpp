// A D-Bus daemon of a test's own on a socket in a fresh folder, ended with
// the object; and the thread a test's D-Bus service runs its GLib loop on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quillet/base/error.hpp"

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace quillet::platform::dbus_testing {

class PrivateBus {
 public:
  // A session bus; or, given a configuration, a bus that runs by it, with
  // "{}" in it standing for the socket's path. Fails when dbus-daemon is
  // missing or prints no address within 5 s.
  [[nodiscard]] static base::Result<std::unique_ptr<PrivateBus>> start(std::string_view config = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…,guid=…", for DBUS_SESSION_BUS_ADDRESS.
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  pid_t daemon_ = 0;
  std::string folder_;
  std::string address_;
};

using Serve = std::function<void(std::promise<base::Result<void>>& ready)>;

// Runs `serve` on `thread` and waits up to 10 s for it to say whether it
// serves; `what` names it in the error.
[[nodiscard]] base::Result<void> start_serving(std::thread& thread, std::string_view what, Serve serve);

// Quits `loop` from within `context`, where the quit can't be lost before
// the loop runs, and joins the thread that runs it.
void quit_and_join(GMainContext* context, GMainLoop* loop, std::thread& thread);

}  // namespace quillet::platform::dbus_testing
