#include "quillet/app/service/quit_event.hpp"

namespace quillet::service {

void signal_quit_event() {}

void wait_other_processes_exit(bool) {}

}  // namespace quillet::service
