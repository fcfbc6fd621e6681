// The host runner: the one long-lived task that keeps this computer
// registered with the relay for as long as the host runs. It loads the saved
// control code, then repeats forever: report Connecting, run one connection,
// turn the way it ended into a Problem, report it, wait, connect again.
//
// Waits: 0.5 s doubling to 10 s while connections end within 20 s, back to
// 0.5 s after a longer one, each plus up to a quarter at random; 60 s for an
// incompatible server (the series stays where it was); none after a clean
// end (NewCode).
#pragma once

#include <functional>
#include <memory>

#include "quillet/base/task.hpp"
#include "quillet/link/host/host_loop.hpp"

namespace quillet::link::host {

struct HostRunnerInputs {
  // Connector, status, handler, slot, gate, sessions and commands; the
  // previous registration is the runner's to fill.
  HostLink link;
  // The start-up repair of the virtual display, run once on a blocking
  // worker before anything else; its outcome doesn't matter.
  std::function<void()> repair;
  base::Executor blocking;
};

// The task body; never ends by itself.
base::Awaitable<void> host_runner(std::shared_ptr<HostRunnerInputs> inputs);

// Starts `host_runner` on `ex`; cancelling (dropping) the handle stops the
// host link with everything it owns. The status is not touched then.
[[nodiscard]] base::TaskHandle spawn_host_runner(base::Executor ex, HostRunnerInputs inputs);

}  // namespace quillet::link::host
