// The host process's pipes towards the trays of its session: the host pipe
// (status lines out, commands in) and the clipboard-files pipe. Neither is
// served yet; both return at once.
#pragma once

#include <memory>

#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/host/command.hpp"
#include "quillet/link/host/pairing.hpp"

namespace quillet::service {

// What the trays' commands act on of the running host.
struct HostPipeHost {
  base::Sender<link::host::HostCommand> commands;
  std::shared_ptr<link::host::HostHandler> handler;
};

[[nodiscard]] base::Awaitable<void> serve_host_pipe(shell::SharedStatus status, HostPipeHost host,
                                                    base::WatchCell<bool> autostart);
[[nodiscard]] base::Awaitable<void> serve_clip_pipe();

}  // namespace quillet::service
