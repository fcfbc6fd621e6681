#include "quillet/app/service/service_main.hpp"

namespace quillet::service {

base::Result<void> service_main() { return base::fail("the service isn't available yet"); }

}  // namespace quillet::service
