/*
 * Turns a count of sessions into calls on the system's power request, acting only when the count
 * leaves or reaches zero; failures are logged and not returned, so a session runs on without the
 * request.
 */
#include "quillet/app/host/power/power_hold.hpp"

#include "quillet/base/log.hpp"

namespace quillet::host::power {
namespace {

const base::log::Target kLog{"quillet_lib::host::power"};

}  // namespace

void PowerHold::hold(bool& holds_power, bool privacy_at_start) {
  {
    // Every call to the system happens under the lock, so that a request is
    // never cleared while another session sets it.
    std::lock_guard lock(mutex_);
    if (++holders_ == 1) {
      if (auto made = requests_->create(); !made) {
        QLOG_WARN(kLog, "can't create a power request: {:#}", made.error());
      } else {
        for (auto type : {PowerRequestType::System, PowerRequestType::Display}) {
          if (auto set = requests_->set(type); !set) {
            QLOG_WARN(kLog, "can't keep the computer awake (POWER_REQUEST_TYPE({})): {:#}",
                      static_cast<std::uint32_t>(type), set.error());
          }
        }
        // Set even when a type was refused, so that the last clear() still closes what create()
        // made.
        request_ = true;
        QLOG_INFO(kLog, "keeping the display on while controllers are connected");
      }
    }
  }
  // Runs after the block has let the mutex go, since clear() locks it again. A repeat call by a
  // lone holder takes the count from 1 to 2 and back to 1, so it never reaches zero and the
  // request stays.
  if (holds_power) clear();  // one session never counts twice
  holds_power = true;
  if (!privacy_at_start) requests_->wake_display();
}

void PowerHold::clear() {
  std::lock_guard lock(mutex_);
  const std::uint64_t before = holders_;
  if (holders_ > 0) --holders_;
  if (before > 1 || !request_) return;
  request_ = false;
  requests_->clear(PowerRequestType::System);
  requests_->clear(PowerRequestType::Display);
  requests_->close();
  QLOG_INFO(kLog, "the display may turn off again");
}

std::uint64_t PowerHold::holders() const {
  std::lock_guard lock(mutex_);
  return holders_;
}

}  // namespace quillet::host::power
