// The host settings that change while the program runs: whether the screen
// is locked when the remote control ends (saved to config.toml, kept in a
// process-wide flag and published in the host status), and the pairing code
// (renewed, or every paired controller forgotten).
#pragma once

#include "quillet/app/config/store.hpp"
#include "quillet/app/host/ending/lock_on_end.hpp"
#include "quillet/link/host/pairing.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::host {

using link::host::StatusCell;

// Saves lock_on_end = `on` into config.toml (nothing is written without a
// path, or once this copy stepped aside), then sets the flag; a failed save
// leaves the flag as it was. Either way the flag is published in `status`.
void set_lock_on_end(config::Store& store, LockOnEndFlag& flag, StatusCell& status, bool on);
// The same with the process's store and flag.
void set_lock_on_end(StatusCell& status, bool on);
// Forgets every paired controller, or draws a new pairing code.
void renew_pairing_code(link::host::PairingStore& pairing, bool forget);

// Writes the flag into the status: `lock_on_end` present, `prevent_sleep`
// absent (a setting this host doesn't offer).
void publish_lock_setting(StatusCell& status, bool lock_on_end);

}  // namespace quillet::host
