#include "quillet/app/host/session/keep_awake.hpp"

#include "quillet/app/host/ending/lock_on_end.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/platform/linux/logind/logind_power_requests.hpp"
#include "quillet/platform/linux/logind/logind_screen_lock.hpp"

namespace quillet::host {

base::Awaitable<bool> SystemKeepAwake::hold_power_request(bool privacy_at_start) {
  // (Named: g++ 12 mishandles a lambda temporary inside co_await.)
  auto hold = [hold = hold_, privacy_at_start] {
    bool holds = false;
    hold->hold(holds, privacy_at_start);
    return holds;
  };
  co_return co_await base::run_blocking(blocking_, std::move(hold));
}

void SystemKeepAwake::clear_power_request() { hold_->clear(); }

// Both live as long as the process: detached end threads and sessions that
// the runtime drops late still use them, and their D-Bus connections must not
// close under GLib's own exit.
std::shared_ptr<power::PowerHold> process_power_hold() {
  static const auto* hold = new std::shared_ptr<power::PowerHold>(
      std::make_shared<power::PowerHold>(std::make_shared<platform::logind::LogindPowerRequests>()));
  return *hold;
}

std::shared_ptr<ending::EndingModule> process_ending() {
  static const auto* module = new std::shared_ptr<ending::EndingModule>(ending::EndingModule::create({
      .screen = std::make_shared<platform::logind::LogindScreenLock>(),
      .lock_on_end = [] { return lock_on_end().get(); },
      .release_privacy = [] { virtual_display_manager()->end_privacy_with_remote_control(); },
  }));
  return *module;
}

}  // namespace quillet::host
