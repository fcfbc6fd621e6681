#include "quillet/app/service/service_autostart.hpp"

namespace quillet::service {

base::Result<void> set_service_autostart(bool) { return base::fail("not available yet"); }

base::Result<void> apply_autostart_blocking(bool) { return base::fail("not available yet"); }

}  // namespace quillet::service
