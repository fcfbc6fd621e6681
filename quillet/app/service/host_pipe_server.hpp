// The host process's end of the host pipe: a Unix socket in the host user's
// runtime folder, "host-<session>.sock", served to the trays of the host's
// own user and login session. Each tray gets a status line at once and again
// whenever the status changes, and its command lines are applied one at a
// time. The clipboard-files pipe is clip_pipe_server's.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillet/app/service/pipe_messages.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/host/command.hpp"
#include "quillet/link/host/pairing.hpp"

namespace quillet::service {

// What the trays' commands act on of the running host.
struct HostPipeHost {
  base::Sender<link::host::HostCommand> commands;
  std::shared_ptr<link::host::HostHandler> handler;
};

// A login session id as it goes into a file name: 1 to 32 characters of
// [A-Za-z0-9_-]; anything else reads as "0".
[[nodiscard]] std::string session_for_names(std::string_view id);
// "<runtime folder>/host-<session>.sock".
[[nodiscard]] std::filesystem::path host_pipe_path(const std::filesystem::path& runtime_dir, std::string_view session);

// The peer check of the host's sockets: the process at the other end of `fd`
// runs as `uid` in `session`. Each refusal is a warning naming `who` ("a
// tray", "a clipboard pipe") under `log`.
[[nodiscard]] bool accept_pipe_peer(int fd, uid_t uid, std::string_view session,
                                    const std::function<base::Result<std::string>(pid_t)>& session_of,
                                    const base::log::Target& log, std::string_view who);

// The operations the commands run, on the runtime's blocking workers; tests
// give their own.
struct TrayCommandOps {
  std::function<base::Result<void>(bool)> apply_autostart;
  std::function<base::Result<void>(const std::vector<config::Device>&)> save_devices;
  std::function<base::Result<void>(const std::string&)> save_console_identity;
  std::function<base::Result<void>(config::UiLanguage)> save_language;
  std::function<base::Result<void>(config::UpdateChannel, bool)> save_update_settings;
  // Exchanged at once, on the connection's own task.
  std::function<void(config::UiLanguage)> switch_language;
};
[[nodiscard]] TrayCommandOps process_tray_command_ops();

struct HostPipeServer {
  std::filesystem::path path;
  std::string session;  // the host's
  uid_t uid = 0;        // the trays' user: the host's own
  // The login session of a process; an error when logind can't say.
  std::function<base::Result<std::string>(pid_t)> session_of;
  TrayCommandOps ops;
  base::Executor blocking;  // where the commands' work runs
};

// Serves until the process ends; returns at once, after the warning "the
// tray can't reach the host: {:#}", when the socket can't be made.
[[nodiscard]] base::Awaitable<void> serve_host_pipe(shell::SharedStatus status, HostPipeHost host,
                                                    base::WatchCell<bool> autostart, HostPipeServer server);

}  // namespace quillet::service
