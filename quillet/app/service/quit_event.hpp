// How an installer ends the program's running copies: it tells them to quit,
// then waits for them to go.
#pragma once

namespace quillet::service {

// Tells every desktop copy of this session to quit; no copy listens yet.
void signal_quit_event();
// Waits until no other process of this program file is left (with the
// service's host when `ours`); there is nothing to wait for yet.
void wait_other_processes_exit(bool ours);

}  // namespace quillet::service
