/*
 * Opens Unix stream sockets for a server and its clients, and asks who is behind them.
 * listen_local and connect_local both turn the path into an address with address_of first, then
 * hand the caller a non-blocking descriptor. For identity, peer_credentials works on a connected
 * socket, while socket_owner needs only the path and makes no connection.
 */
#include "quillet/platform/linux/process/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet::platform {
namespace {

base::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The text and its closing null must both fit: with the 108 bytes Linux gives sun_path, 107
  // characters pass and 108 don't.
  if (text.empty() || text.size() >= sizeof a.sun_path) return base::fail("the socket path {} is too long", text);
  std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
  return a;
}

}  // namespace

base::Result<UniqueFd> listen_local(const std::filesystem::path& path) {
  auto a = QUILLET_TRY(address_of(path));
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link at the path is refused as something other than
  // a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::fail("{} is there and isn't a socket", path.string());
    // ENOENT means that the file went away since the lstat, which leaves the path just as free.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::Error::last_os("unlink").context(fmt::format("can't replace {}", path.string())));
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail(base::Error::last_os("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return base::fail(base::Error::last_os("bind").context(fmt::format("can't listen on {}", path.string())));
  }
  // The folder is 0700 already; the mode keeps the file itself from being
  // the weaker gate if the folder is ever opened up.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // Taken before the unlink, which could overwrite errno.
    const base::Error e = base::Error::last_os("listen");
    ::unlink(path.c_str());
    return base::fail(e.context(fmt::format("can't listen on {}", path.string())));
  }
  return fd;
}

base::Result<UniqueFd> connect_local(const std::filesystem::path& path) {
  auto a = QUILLET_TRY(address_of(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::fail(base::Error::last_os("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // Typed, so that a caller can tell a full queue from a server that is gone.
    if (errno == EAGAIN) return base::fail(base::Error::typed(ConnectBusy{}, fmt::format("{} is busy", path.string())));
    return base::fail(base::Error::last_os("connect").context(fmt::format("can't connect to {}", path.string())));
  }
  return fd;
}

base::Result<PeerCredentials> peer_credentials(int socket) {
  ucred c{};
  socklen_t n = sizeof c;
  // The kernel noted these when the connection was set up; a peer that changes its uid later still
  // shows the earlier one.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) {
    return base::fail(base::Error::last_os("getsockopt(SO_PEERCRED)"));
  }
  return PeerCredentials{c.pid, c.uid, c.gid};
}

base::Result<uid_t> socket_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::Error::last_os("lstat").context(path.string()));
  if (!S_ISSOCK(st.st_mode)) return base::fail("{} isn't a socket", path.string());
  return st.st_uid;
}

}  // namespace quillet::platform
