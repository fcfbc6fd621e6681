// The body of the all-users host service, run when the service manager
// starts the program with --service.
#pragma once

#include "quillet/base/error.hpp"

namespace quillet::service {

[[nodiscard]] base::Result<void> service_main();

}  // namespace quillet::service
