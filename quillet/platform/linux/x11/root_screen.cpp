/*
 * Answers each size query by asking the X server for its root window's geometry, over a connection
 * kept between calls.
 */
#include "quillet/platform/linux/x11/root_screen.hpp"

#include <optional>

#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {
namespace {

class RootWindowScreen final : public input::VirtualScreen {
 public:
  explicit RootWindowScreen(std::string display) : display_(std::move(display)) {}

  input::ScreenRect read() override {
    // Dropped first, so that this same call already tries a new connection.
    if (connection_ && connection_->lost()) connection_.reset();
    if (!connection_) {
      auto c = Connection::open(display_);
      // Nothing is kept from a failed attempt, so the next read tries again from the start.
      if (!c) return {};
      connection_.emplace(std::move(*c));
    }
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // The call waits for the server's reply, so a connection that died unnoticed shows up here as
    // a failure.
    if (!XGetGeometry(connection_->display(), connection_->root(), &root, &x, &y, &width, &height, &border, &depth)) {
      (void)connection_->check("read the root window's size", false);
      return {};
    }
    return input::ScreenRect{x, y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  }

 private:
  std::string display_;
  std::optional<Connection> connection_;
};

}  // namespace

std::unique_ptr<input::VirtualScreen> root_window_screen(std::string display) {
  return std::make_unique<RootWindowScreen>(std::move(display));
}

}  // namespace quillet::platform::x11
