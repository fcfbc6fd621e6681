/*
 * Opens and closes X connections and turns Xlib's callbacks into errors the caller can read.
 * Opening installs the process-wide handlers once and registers the connection's state in a map by
 * its display; the handlers look it up there and record an error or a loss, which `check` later
 * reports. Closing removes the entry last.
 */
#include "quillet/platform/linux/x11/connection.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace quillet::platform::x11 {
namespace {

// Our connections and their states. Xlib's handlers are process-wide, so a
// connection of another part of the program (a toolkit's) goes to the
// handler that was installed before ours.
std::mutex states_mutex;
// Held as void* because State is private to Connection: only the friend handlers cast it back.
std::unordered_map<Display*, void*> states;  // guarded by states_mutex; Connection::State*
std::mutex extension_records_mutex;
XErrorHandler earlier_error_handler = nullptr;
XIOErrorHandler earlier_io_error_handler = nullptr;

void* state_of(Display* d) {
  std::lock_guard lock(states_mutex);
  auto it = states.find(d);
  return it == states.end() ? nullptr : it->second;
}

int on_io_error(Display* d) {
  if (state_of(d) != nullptr) return 0;  // our exit handler follows and keeps the process
  return earlier_io_error_handler != nullptr ? earlier_io_error_handler(d) : 0;
}

}  // namespace

std::unique_lock<std::mutex> lock_extension_records() { return std::unique_lock(extension_records_mutex); }

int on_protocol_error(Display* d, XErrorEvent* e) {
  auto* state = static_cast<Connection::State*>(state_of(d));
  if (state == nullptr) return earlier_error_handler != nullptr ? earlier_error_handler(d, e) : 0;
  // Later errors are dropped until `check` takes this one, so the first failure isn't masked by
  // those that follow from it.
  if (!state->error) {
    char text[256] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    state->error = fmt::format("{} (X error {}, request {}.{})", text, e->error_code, e->request_code, e->minor_code);
  }
  return 0;
}

void on_lost_server(Display* d, void*) {
  if (auto* state = static_cast<Connection::State*>(state_of(d))) state->lost = true;
}

Result<Connection> Connection::open(std::string_view name) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    earlier_error_handler = XSetErrorHandler(on_protocol_error);
    earlier_io_error_handler = XSetIOErrorHandler(on_io_error);
  });
  // XOpenDisplay needs a terminating NUL, which a string_view doesn't promise.
  const std::string name_text(name);
  Display* d = XOpenDisplay(name.empty() ? nullptr : name_text.c_str());
  if (d == nullptr) {
    const char* shown = name.empty() ? XDisplayName(nullptr) : name_text.c_str();
    if (*shown == '\0') return base::fail("can't connect to the X server: DISPLAY is not set");
    return base::fail("can't connect to the X server {}", shown);
  }
  // On the heap, so the address in the map stays valid when the Connection is moved.
  auto state = std::make_unique<State>();
  {
    std::lock_guard lock(states_mutex);
    states[d] = state.get();
  }
  XSetIOErrorExitHandler(d, on_lost_server, nullptr);
  return Connection(d, std::move(state));
}

Connection::Connection(Display* display, std::unique_ptr<State> state)
    : display_(display), state_(std::move(state)) {}

// The null display makes the moved-from object's destructor return early, so the display is closed
// once.
Connection::Connection(Connection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), state_(std::move(other.state_)) {}

Connection::~Connection() {
  if (display_ == nullptr) return;
  {
    // states_mutex must not be held here: closing can still deliver errors, and the handler locks
    // it to find the state.
    const auto lock = lock_extension_records();
    XCloseDisplay(display_);
  }
  // Another thread's new connection may already have this address.
  std::lock_guard lock(states_mutex);
  // If the address was reused, `open` has already replaced the entry with its own state; the
  // comparison keeps that one.
  if (auto it = states.find(display_); it != states.end() && it->second == state_.get()) states.erase(it);
}

Result<void> Connection::check(std::string_view what, bool sync) {
  // Without the sync, only errors Xlib has already read are seen.
  if (sync && !state_->lost) XSync(display_, False);
  if (state_->lost) return base::fail(base::Error("lost the connection to the X server").context(std::string(what)));
  // Taking the error clears it for the next step, whereas a loss is permanent.
  if (auto e = std::exchange(state_->error, std::nullopt)) return base::fail(base::Error(*e).context(std::string(what)));
  return {};
}

}  // namespace quillet::platform::x11
