/*
 * Holds the X screen saver off for as long as an object lives, and separately resets it once to
 * light the display. The suspension belongs to the connection that asked for it, so the object
 * keeps that connection open until it is destroyed.
 */
#include "quillet/platform/linux/x11/screen_saver.hpp"

#include <X11/extensions/scrnsaver.h>

#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {

base::Result<std::unique_ptr<ScreenSaverSuspension>> ScreenSaverSuspension::start(std::string_view display) {
  auto opened = Connection::open(display);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto connection = std::make_unique<Connection>(std::move(*opened));
  {
    auto records = lock_extension_records();
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(connection->display(), &event_base, &error_base)) {
      return base::fail("the X server has no screen saver extension");
    }
    XScreenSaverSuspend(connection->display(), True);
  }
  // The suspend request has no reply of its own; a refusal by the server only shows in this check.
  if (auto checked = connection->check("suspend the screen saver"); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::unique_ptr<ScreenSaverSuspension>(new ScreenSaverSuspension(std::move(connection)));
}

ScreenSaverSuspension::ScreenSaverSuspension(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

ScreenSaverSuspension::~ScreenSaverSuspension() {
  // With the connection gone there is nothing to resume: the server ended the suspension along
  // with it.
  if (!connection_->lost()) {
    XScreenSaverSuspend(connection_->display(), False);
    (void)connection_->check("resume the screen saver");
  }
}

base::Result<void> wake_display(std::string_view display) {
  auto connection = Connection::open(display);
  if (!connection) return std::unexpected(std::move(connection).error());
  XForceScreenSaver(connection->display(), ScreenSaverReset);
  return connection->check("reset the screen saver");
}

}  // namespace quillet::platform::x11
