// The tray's end of the host pipe: the desktop application of a client of
// the all-users service keeps a connection to the host of its session,
// copies each status line into the shared status, sends the user's commands,
// and, while the pipe is down, probes the service every 500 ms. Once it has
// reached the host, a service found stopped or gone ends the application
// with 0.
#pragma once

#include <filesystem>
#include <functional>

#include "quillet/app/service/pipe_messages.hpp"
#include "quillet/app/service/service_manager.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::service {

// Connects without waiting and keeps the socket only when its server runs as
// this user or root; otherwise warns "{} isn't served by Quillet, ignoring
// it" and fails. A server whose queue is full fails with ConnectBusy.
[[nodiscard]] base::Result<platform::UniqueFd> connect_host_pipe(const std::filesystem::path& path);

struct HostPipeClient {
  std::filesystem::path path;
  std::function<base::Result<platform::UniqueFd>(const std::filesystem::path&)> connect = connect_host_pipe;
  // Runs on `blocking`.
  std::function<ServiceState()> probe;
  base::Executor blocking;
  base::Clock* clock = &base::system_clock();
  // Ends the application with this status.
  std::function<void(int)> exit;
};

// Runs until the application ends it, or until it asks the application to
// exit.
[[nodiscard]] base::Awaitable<void> run_host_pipe_client(shell::SharedStatus status,
                                                         base::Receiver<ToAgent> commands, HostPipeClient client);

}  // namespace quillet::service
