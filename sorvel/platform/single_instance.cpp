/*
 * Lets one process per name hold a file lock and lets later starts ask it to present itself.
 * try_acquire takes the lock and then opens a Unix socket beside it, while adopt takes over both
 * as descriptors from a previous holder. A worker thread runs serve, which accepts connections and
 * has handle check the peer and read its line; send_present is the other side of that exchange.
 * The mutex guards the handler, the count of requests that came before it, and the away and taking
 * flags through which set_away and the worker agree on who accepts.
 */
#include "sorvel/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "sorvel/platform/paths.hpp"

namespace sorvel::platform {
namespace {

using quillet::base::Error;
using quillet::base::fail;
using quillet::base::Result;
using namespace std::chrono_literals;

// The whole request, eight bytes with the newline; send_present writes it and handle accepts
// nothing else.
constexpr std::string_view kPresent = "present\n";
constexpr auto kPeerBound = 1000ms;  // a peer that connects must say its line within this
constexpr auto kPollSlice = 100ms;   // how soon the listener notices that it should stop

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, because the zeroed byte after it is what ends the
  // name.
  if (path.size() >= sizeof addr.sun_path) return fail("socket path {} is too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<std::string> socket_path_of(std::string_view name) {
  const std::string dir = QUILLET_TRY(runtime_dir());
  return fmt::format("{}/{}.sock", dir, name);
}

// Waits for `events` on `fd` until `deadline`.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a last fraction of a millisecond is still waited for and not taken as
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// A null pointer in a successful result means that another process holds the lock; an error means
// that it couldn't be tried.
Result<std::unique_ptr<SingleInstance>> SingleInstance::try_acquire(std::string_view name, PeerCheck peer_check) {
  const std::string dir = QUILLET_TRY(runtime_dir(), "can't take the single-instance lock");
  const std::string lock_path = fmt::format("{}/{}.lock", dir, name);
  // The lock belongs to the open file, not to the file's existence, so a lock file left behind
  // holds nobody back.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(Error::last_os("open").context("can't open " + lock_path));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return fail(Error::last_os("flock").context("can't lock " + lock_path));
  }
  // The lock is ours, so a socket file left there is stale.
  const std::string sock_path = fmt::format("{}/{}.sock", dir, name);
  const sockaddr_un addr = QUILLET_TRY(socket_address(sock_path));
  ::unlink(sock_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(Error::last_os("socket"));
  // bind creates the socket file and fails when the name exists, hence the unlink first, which is
  // allowed only while the lock is held.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::last_os("bind").context("can't listen on " + sock_path));
  }
  if (::listen(listener.get(), 8) != 0) return fail(Error::last_os("listen"));
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(lock), std::move(listener), std::move(peer_check)));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::adopt(std::string_view name, int lock_fd, int listener_fd,
                                                               PeerCheck peer_check) {
  // Both descriptors are owned from here on, so every failure below closes them; the caller must
  // not close them again.
  UniqueFd lock(lock_fd);
  UniqueFd listener(listener_fd);
  const std::string dir = QUILLET_TRY(runtime_dir(), "can't take over the single-instance lock");
  const std::string lock_path = fmt::format("{}/{}.lock", dir, name);
  const std::string sock_path = fmt::format("{}/{}.sock", dir, name);
  // The very lock file of that name, held through this descriptor.
  struct stat passed {};
  struct stat named {};
  // Same device and inode means the same file. lstat doesn't follow a link, so a link standing at
  // that name doesn't match.
  if (::fstat(lock.get(), &passed) != 0 || !S_ISREG(passed.st_mode) || ::lstat(lock_path.c_str(), &named) != 0 ||
      passed.st_dev != named.st_dev || passed.st_ino != named.st_ino) {
    return fail("descriptor {} is not the lock {}", lock_fd, lock_path);
  }
  // Succeeds when this descriptor shares the open file that already has the lock, and fails when
  // the lock is held through another one.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(Error::last_os("flock").context("not held: " + lock_path));
  }
  // And a socket listening at that name.
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_un bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0 ||
      bound.sun_family != AF_UNIX || std::string_view(bound.sun_path) != sock_path) {
    return fail("descriptor {} is not the listener {}", listener_fd, sock_path);
  }
  // Neither goes further, to the programs this one starts.
  for (const int fd : {lock.get(), listener.get()}) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(lock), std::move(listener), std::move(peer_check)));
}

// The worker starts in the body, after the members set up here that it relies on.
SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listener, PeerCheck check)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      // Without a check of its own, only this user's programs are heard.
      check_(check ? std::move(check) : [](uid_t uid) { return uid == ::getuid(); }),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  workers_.start("sorvel-instance", [this](std::stop_token st) { serve(st); });
}

// The socket file stays: once passed on, another process may listen on it
// still, and one left by the last holder is replaced by the next.
SingleInstance::~SingleInstance() { workers_.stop_and_join(); }

void SingleInstance::on_present(std::function<void()> handler) {
  int pending;
  {
    // Setting the handler and taking the count under one lock means that a request is either
    // counted before or finds the handler, never both or neither.
    std::lock_guard lock(mutex_);
    handler_ = handler;
    pending = std::exchange(pending_, 0);
  }
  // Runs on the caller's thread and outside the lock: two requests that came early make two calls
  // here. With an empty handler they are dropped.
  for (int i = 0; i < pending && handler; ++i) handler();
}

void SingleInstance::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void SingleInstance::set_away(bool away) {
  // Going away waits until the worker has seen the flag and cleared taking_, so that normally no
  // connection is accepted here after the return. Coming back needs only the wake-up.
  std::unique_lock lock(mutex_);
  away_ = away;
  if (!away) return wake();
  wake();
  // Bounded: a request is handled within kPeerBound.
  (void)changed_.wait_for(lock, 2 * kPeerBound, [this] { return !taking_; });
}

void SingleInstance::serve(std::stop_token st) {
  // A stop wakes the wait at once; the slice bounds it should the wake fail.
  const std::stop_callback on_stop(st, [this] { wake(); });
  while (!st.stop_requested()) {
    bool away;
    {
      // The flag is read and taking_ set in one step, so set_away can't slip in between and miss a
      // worker about to accept.
      std::lock_guard lock(mutex_);
      away = away_;
      taking_ = !away;
    }
    changed_.notify_all();
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    // An entry that isn't wanted is left out of the range: without a wake-up descriptor it starts
    // at the listener, and while away it stops before it. With neither, n is 0 and poll just
    // sleeps for the slice.
    const int n = (wake_ ? 1 : 0) + (away ? 0 : 1);
    pollfd* first = wake_ ? fds : fds + 1;
    if (::poll(first, static_cast<nfds_t>(n), static_cast<int>(kPollSlice.count())) <= 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t drained;
      (void)!::read(wake_.get(), &drained, sizeof drained);
    }
    // While away, connections stay in the listener's queue for whoever accepts on it next.
    if (away || fds[1].revents == 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) handle(conn.get());
  }
  {
    // Lets a set_away still waiting return when the worker stops.
    std::lock_guard lock(mutex_);
    taking_ = false;
  }
  changed_.notify_all();
}

void SingleInstance::handle(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected, so they don't rest on anything
  // the peer sends.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !check_(cred.uid)) return;
  // One short line, within a bound: a silent peer can't hold the listener.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kPeerBound;
  // The line may arrive in pieces, say three bytes and then five; all reads share one deadline,
  // and no more than the expected length is read.
  while (line.size() < kPresent.size() && wait_for(conn, POLLIN, deadline)) {
    char buf[16];
    const ssize_t n = ::read(conn, buf, std::min(sizeof buf, kPresent.size() - line.size()));
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line != kPresent) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      ++pending_;
      return;
    }
    // Copied so that it runs without the lock, which on_present needs in order to replace it.
    handler = handler_;
  }
  handler();
}

Result<void> send_present(std::string_view name) {
  const std::string path = QUILLET_TRY(socket_path_of(name));
  const sockaddr_un addr = QUILLET_TRY(socket_address(path));
  // One second covers connecting and sending together.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::last_os("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(Error::last_os("connect").context("can't reach " + path));
    if (!wait_for(fd.get(), POLLOUT, deadline)) return fail("the running launcher didn't answer in time");
    // Writability only says that the attempt is over; SO_ERROR says how it went.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(Error::os(err, "connect").context("can't reach " + path));
  }
  std::string_view left = kPresent;
  while (!left.empty()) {
    if (!wait_for(fd.get(), POLLOUT, deadline)) return fail("the running launcher didn't take the request in time");
    // MSG_NOSIGNAL turns a closed connection into an error to return instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::last_os("send"));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The request has been handed to the socket; no answer tells whether it was accepted.
  return {};
}

}  // namespace sorvel::platform
