// The host start: turns a process into a host. It gives this computer its
// end-to-end identity (made on first use and kept in config.toml), installs
// the fixed pairing code, builds the pairing store from what config.toml
// remembers, publishes the pairing state and the lock-screen setting, and
// starts the host runner. Called once per process; never fails: every
// problem is logged and the host starts anyway.
#pragma once

#include <functional>
#include <memory>

#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/host/gate/host_gate.hpp"
#include "quillet/app/secrets/data_protection.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/command.hpp"
#include "quillet/link/host/host_loop.hpp"
#include "quillet/link/host/pairing.hpp"

namespace quillet::host {

using link::host::HostCommand;
using link::host::HostHandler;

// What the rest of the process holds of the running host. Dropping it stops
// the host link.
struct HostHandle {
  base::TaskHandle runner;
  base::Sender<HostCommand> commands;  // KickAll and NewCode from the tray and the host pipe
  std::shared_ptr<HostHandler> handler;  // pairing store and identity
};

// What the host start takes from the process; tests pass their own.
struct HostEnvironment {
  config::Store* store = nullptr;             // none: the process's
  const config::Settings* settings = nullptr;  // none: the process's
  secrets::DataProtection* dp = nullptr;      // none: this account's
  // One controller's session; none: host_session_task.
  link::host::HostSessionFactory sessions;
  // The start-up repair of the virtual display; none: the one of $DISPLAY.
  std::function<void()> repair;
  // None: the relay of the settings.
  std::shared_ptr<link::host::ServerConnector> connector;
};

// Steps up to the pairing store, without the runner: the handler and the
// gate that keeps its state.
struct PreparedHost {
  std::shared_ptr<HostHandler> handler;
  std::shared_ptr<Gate> gate;
};
[[nodiscard]] PreparedHost prepare_host(const std::shared_ptr<StatusCell>& status,
                                        const std::shared_ptr<SavedCode>& saved_code, base::Executor blocking,
                                        const HostEnvironment& env = {});

// The whole start: prepared as above, then the runner on `ex` (with file
// writes on `blocking`).
[[nodiscard]] HostHandle start(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code,
                               base::Executor ex, base::Executor blocking, HostEnvironment env = {});
// The same on the process's shared runtime, with what the process has.
[[nodiscard]] HostHandle start(std::shared_ptr<StatusCell> status, std::shared_ptr<SavedCode> saved_code);

}  // namespace quillet::host
