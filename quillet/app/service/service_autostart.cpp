#include "quillet/app/service/service_autostart.hpp"

#include "quillet/app/config/settings.hpp"
#include "quillet/app/service/agent_service_link.hpp"
#include "quillet/app/service/install.hpp"

namespace quillet::service {

base::Result<void> set_service_autostart(bool on) { return set_service_autostart(process_install_parts(), on); }

// No desktop switches off the all-users entry itself (a user's switch-off is
// a copy of their own), so turning it on has no switch-off to drop.
base::Result<void> apply_autostart_blocking(bool on) {
  ServiceChannel* channel = service_channel();
  QUILLET_TRY(channel != nullptr ? channel->request(service_request::SetAutostart{on}) : set_service_autostart(on));
  return config::save_autostart(on);
}

}  // namespace quillet::service
