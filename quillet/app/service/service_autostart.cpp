#include "quillet/app/service/service_autostart.hpp"

#include "quillet/app/config/settings.hpp"
#include "quillet/app/service/agent_service_link.hpp"
#include "quillet/app/service/autostart_entries.hpp"
#include "quillet/app/service/install.hpp"
#include "quillet/base/log.hpp"

namespace quillet::service {
namespace {

const base::log::Target kAutostartLog{"quillet_lib::winsvc"};

}  // namespace

base::Result<void> set_service_autostart(bool on) { return set_service_autostart(process_install_parts(), on); }

base::Result<void> apply_autostart_blocking(bool on) {
  ServiceChannel* channel = service_channel();
  QUILLET_TRY(channel != nullptr ? channel->request(service_request::SetAutostart{on}) : set_service_autostart(on));
  if (on) {
    if (auto approved = delete_startup_approved(AutostartScope::Machine); !approved) {
      QLOG_WARN(kAutostartLog, "{:#}", approved.error());
    }
  }
  return config::save_autostart(on);
}

}  // namespace quillet::service
