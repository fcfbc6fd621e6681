// Unix stream sockets between the program's processes of one machine: a
// listener in a runtime folder that only its owner can enter, a connect that
// never waits, and the peer's identity as the kernel gives it.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "quillet/base/error.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::platform {

// Listens at `path` with mode 0600, non-blocking and close-on-exec. The
// caller holds the lock that makes it the path's one server, so a socket file
// already there is a dead server's and is replaced; anything else there is
// refused.
[[nodiscard]] base::Result<UniqueFd> listen_local(const std::filesystem::path& path);

// Connects without waiting: a server whose queue is full fails with EAGAIN
// (found with `Error::find<ConnectBusy>`), a missing one with ENOENT or
// ECONNREFUSED. The socket is non-blocking and close-on-exec.
struct ConnectBusy {};
[[nodiscard]] base::Result<UniqueFd> connect_local(const std::filesystem::path& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
[[nodiscard]] base::Result<PeerCredentials> peer_credentials(int socket);

// The owner of the socket file at `path` (the server's uid, since the file is
// made by its bind).
[[nodiscard]] base::Result<uid_t> socket_owner(const std::filesystem::path& path);

}  // namespace quillet::platform
