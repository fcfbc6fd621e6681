#include "quillet/app/service/host_pipe_server.hpp"

namespace quillet::service {

base::Awaitable<void> serve_host_pipe(shell::SharedStatus, HostPipeHost, base::WatchCell<bool>) { co_return; }

base::Awaitable<void> serve_clip_pipe() { co_return; }

}  // namespace quillet::service
