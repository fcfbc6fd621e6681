/*
 * Holds off sleep and idling with inhibitor locks, which logind hands out as file descriptors. set
 * asks for a lock and keeps its descriptor in the slot of its request type; clear closes the
 * descriptor, and that releases the lock. A display request also suspends the X screen saver.
 * create must succeed before set can, while clear and wake_display need no bus.
 */
#include "quillet/platform/linux/logind/logind_power_requests.hpp"

#include <unistd.h>

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/logind/bus.hpp"
#include "quillet/platform/linux/x11/screen_saver.hpp"

namespace quillet::platform::logind {
namespace {

using host::power::PowerRequestType;

const base::log::Target kPowerLog{"quillet_lib::platform::logind"};

const char* inhibit_what(PowerRequestType type) { return type == PowerRequestType::System ? "sleep" : "idle"; }

}  // namespace

LogindPowerRequests::LogindPowerRequests(LogindPlaces places) : places_(std::move(places)) {}

LogindPowerRequests::~LogindPowerRequests() {
  clear(PowerRequestType::System);
  clear(PowerRequestType::Display);
}

base::Result<void> LogindPowerRequests::create() {
  auto bus = Bus::connect(places_.bus_address);
  if (!bus) return std::unexpected(std::move(bus).error());
  bus_ = std::move(*bus);
  return {};
}

base::Result<void> LogindPowerRequests::set(PowerRequestType type) {
  if (!bus_) return base::fail("no connection to the system bus");
  int fd = -1;
  auto reply = bus_->call(kManagerPath, kManagerInterface, "Inhibit",
                          g_variant_new("(ssss)", inhibit_what(type), kInhibitWho, kInhibitWhy, "block"), "(h)", &fd);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto& slot = inhibitors_[static_cast<std::size_t>(type)];
  // The new lock is already held when the old one is closed, so setting a type twice leaves no gap
  // and no extra descriptor.
  if (slot >= 0) ::close(slot);
  slot = fd;
  if (type == PowerRequestType::Display) {
    // Without an X server there is no screen saver to hold off.
    auto suspended = x11::ScreenSaverSuspension::start(places_.x_display);
    // Failing to suspend the screen saver is only logged: the logind lock is held by now, and set
    // still succeeds.
    if (suspended) {
      screen_saver_ = std::move(*suspended);
    } else {
      QLOG_DEBUG(kPowerLog, "the X screen saver stays as it is: {:#}", suspended.error());
    }
  }
  return {};
}

void LogindPowerRequests::clear(PowerRequestType type) {
  auto& slot = inhibitors_[static_cast<std::size_t>(type)];
  // The slot is reset along with the close, so a second clear can't close a number the process has
  // since reused.
  if (slot >= 0) ::close(std::exchange(slot, -1));
  if (type == PowerRequestType::Display) screen_saver_.reset();
}

// Drops only the connection. Locks already taken live in their descriptors and last until clear;
// set fails until create runs again.
void LogindPowerRequests::close() { bus_.reset(); }

void LogindPowerRequests::wake_display() {
  if (auto woken = x11::wake_display(places_.x_display); !woken) {
    QLOG_DEBUG(kPowerLog, "the display isn't woken: {:#}", woken.error());
  }
}

}  // namespace quillet::platform::logind
