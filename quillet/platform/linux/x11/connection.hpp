// One connection to an X server, owned by one thread. Xlib's own handlers
// end the process on a protocol error or a lost server; on our connections
// both become errors that the caller reads after the call.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"

namespace quillet::platform::x11 {

using base::Result;

// The extension libraries keep process-wide records of the connections using
// them and change them without a lock of their own: each makes its record on
// first use, and XInput's frees its record when the last connection using it
// closes. Whoever uses an extension on a connection for the first time, and
// every closing of a connection, holds this lock, so that two threads (one
// per captured monitor) never make or drop a record at once.
[[nodiscard]] std::unique_lock<std::mutex> lock_extension_records();

class Connection {
 public:
  // `name` like ":1"; empty for $DISPLAY.
  [[nodiscard]] static Result<Connection> open(std::string_view name);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] Display* display() const { return display_; }
  [[nodiscard]] Window root() const { return DefaultRootWindow(display_); }
  // The server is gone; every further call fails.
  [[nodiscard]] bool lost() const { return state_->lost; }

  // The protocol error or loss since the last check, with `what` as context;
  // call it after the Xlib calls of one step. XSync makes the server answer
  // every request sent before it.
  [[nodiscard]] Result<void> check(std::string_view what, bool sync = true);

 private:
  struct State {
    bool lost = false;
    std::optional<std::string> error;  // the first protocol error since the last check
  };
  Connection(Display* display, std::unique_ptr<State> state);
  friend int on_protocol_error(Display*, XErrorEvent*);
  friend void on_lost_server(Display*, void*);

  Display* display_;
  std::unique_ptr<State> state_;
};

}  // namespace quillet::platform::x11
