/*
 * Opens UDP sockets and moves datagrams with raw system calls on the descriptor, leaving readiness
 * waits, cancellation and closing to Boost.Asio. bind_quic_socket gets a descriptor from
 * bind_udp_socket and gives it to a UdpSocket, which a PunchSocket then shares, so both send from
 * one port. Sending tries one segmented sendmsg and falls back to batches of single datagrams; a
 * count short of the data means the caller should wait for writability and send the rest.
 * Receiving drains what is queued into fixed-size slots after wait_readable.
 */
#include "quillet/link/quic/udp_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillet/base/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace quillet::link::quic {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet_link::quic"};

// One flag for the whole process, so many capped sockets share a single warning.
std::atomic<bool> g_buffer_warned{false};

// Tries the ladder for one buffer; refusals are not errors.
void ask_buffer(int fd, int option) {
  // Stops at the first size granted in full. With a system cap of 4,194,304 the first rung reads
  // back as 8,388,608, which halves to less than was asked, so the second rung is tried and
  // accepted. If no rung is met, the last value the kernel set stays in force.
  for (std::uint32_t size : kBufferLadder) {
    int value = static_cast<int>(size);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0) {
      // Linux accepts any value and caps it silently; reading back tells
      // whether this rung was granted.
      int got = 0;
      socklen_t len = sizeof got;
      if (::getsockopt(fd, SOL_SOCKET, option, &got, &len) == 0 &&
          granted_from_read_back(got) >= size)
        return;
    }
  }
}

std::uint32_t read_buffer(int fd, int option) {
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, option, &got, &len) != 0) return 0;
  return granted_from_read_back(got);
}

}  // namespace

bool take_buffer_warning(BufferSizes granted, std::atomic<bool>& warned) {
  if (std::min(granted.recv, granted.send) >= kBufferWarnBelow) return false;
  // exchange returns the old value in one atomic step, so of several threads binding at once just
  // one gets true. Sizes at or above the threshold return earlier and leave the flag unset for a
  // later, capped socket.
  return !warned.exchange(true);
}

Result<BoundSocket> bind_udp_socket(const udp::endpoint& local, bool dual_stack) {
  const bool v6 = local.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(base::Error::last_os("socket"));
  auto close_with = [fd](const char* call) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(base::Error::os(e, call));
  };
  if (v6 && dual_stack) {
    // Has to happen before bind: Linux refuses to change this option on a bound socket.
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
      return close_with("setsockopt(IPV6_V6ONLY)");
  }
  ask_buffer(fd, SO_RCVBUF);
  ask_buffer(fd, SO_SNDBUF);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) return close_with("bind");

  BoundSocket out{fd, v6, {read_buffer(fd, SO_RCVBUF), read_buffer(fd, SO_SNDBUF)}};
  // The kernel writes the address through a raw pointer, so resize must tell the endpoint its real
  // length. A failure here affects just the log line below.
  udp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd, bound.data(), &len) == 0) bound.resize(len);
  QLOG_DEBUG_F(kLog,
               (log::Fields{log::field("addr", endpoint_text(bound)), log::field("recv", out.buffers.recv),
                            log::field("send", out.buffers.send)}),
               "UDP socket buffers");
  if (take_buffer_warning(out.buffers, g_buffer_warned)) {
    QLOG_WARN_F(kLog,
                (log::Fields{log::field("recv", out.buffers.recv),
                             log::field("send", out.buffers.send)}),
                "the system capped the UDP socket buffers (Linux: raise net.core.rmem_max and "
                "net.core.wmem_max to {}); high bitrates may drop packets",
                kBufferLadder[0]);
  }
  return out;
}

UdpSocket::UdpSocket(asio::any_io_executor ex, BoundSocket bound)
    : socket_(std::move(ex)), fd_(bound.fd), v6_(bound.v6) {
  // From here socket_ owns the descriptor and closes it; fd_ is a plain copy for the system calls
  // and must not be closed separately.
  socket_.assign(bound.v6 ? udp::v6() : udp::v4(), bound.fd);
}

Result<udp::endpoint> UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return fail("can't read the local address: {}", ec.message());
  return ep;
}

udp::endpoint UdpSocket::to_socket_form(const udp::endpoint& ep) const {
  if (v6_ && ep.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  return ep;
}

udp::endpoint unmapped(const udp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  return ep;
}

Result<std::size_t> UdpSocket::send_segments(const udp::endpoint& to,
                                             std::span<const std::uint8_t> data,
                                             std::size_t segment) {
  if (!gso_ || data.size() <= segment) return send_one_by_one(to, data, segment);
  const udp::endpoint dest = to_socket_form(to);
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  // Aligned because the char buffer is accessed as a cmsghdr; it has room for one 16-bit segment
  // size.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(dest.data());
  msg.msg_namelen = static_cast<socklen_t>(dest.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, 0);
    // The kernel takes the buffer as one message, so success covers all of it: 3,000 bytes with a
    // segment of 1,200 leave as datagrams of 1,200, 1,200 and 600.
    if (n >= 0) return data.size();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // No segmentation offload on this route or kernel: one datagram each.
      gso_ = false;
      // The refused call sent nothing, so the data starts again from its first byte. With gso_
      // cleared, max_segments reports 1 from now on and later sends skip the attempt.
      return send_one_by_one(to, data, segment);
    }
    return fail(base::Error::last_os("sendmsg"));
  }
}

Result<std::size_t> UdpSocket::send_one_by_one(const udp::endpoint& to,
                                               std::span<const std::uint8_t> data,
                                               std::size_t segment) {
  const udp::endpoint dest = to_socket_form(to);
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::size_t sent = 0;
  while (sent < data.size()) {
    std::size_t count = 0;
    // sent grows by whole datagrams, so each batch starts on a segment boundary. 100 segments take
    // two batches, 64 and then 36.
    for (std::size_t off = sent; off < data.size() && count < kBatch; off += segment, ++count) {
      iovs[count] = {const_cast<std::uint8_t*>(data.data()) + off,
                     std::min(segment, data.size() - off)};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(dest.data());
      msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
      return fail(base::Error::last_os("sendmmsg"));
    }
    // sendmmsg may accept just the front of the batch. Real lengths are summed because the last
    // datagram can be shorter than segment.
    for (int i = 0; i < n; ++i) sent += iovs[static_cast<std::size_t>(i)].iov_len;
    if (static_cast<std::size_t>(n) < count) return sent;
  }
  return sent;
}

void UdpSocket::async_wait_writable(std::function<void(boost::system::error_code)> done) {
  socket_.async_wait(udp::socket::wait_write, std::move(done));
}

// redirect_error puts a failure into ec, so a cancelled wait returns a code instead of throwing.
asio::awaitable<boost::system::error_code> UdpSocket::wait_readable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

std::size_t UdpSocket::receive(std::span<std::uint8_t> buffer, std::size_t slot, std::span<Received> out) {
  constexpr std::size_t kBatch = 32;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> addrs;
  // slot must not be zero. A 10,000-byte buffer with 1,500-byte slots takes at most 6 datagrams,
  // fewer if out is shorter.
  const std::size_t want = std::min({kBatch, out.size(), buffer.size() / slot});
  for (std::size_t i = 0; i < want; ++i) {
    iovs[i] = {buffer.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  std::size_t kept = 0;
  // A failed call gives a negative n, which skips the loop, so an empty queue returns 0.
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than we ever allow
    // Closes the gaps left by dropped datagrams, so that out[j] describes slot j: if the second of
    // three was truncated, the third moves into slot 1.
    if (kept != k) std::memmove(buffer.data() + kept * slot, buffer.data() + k * slot, msgs[k].msg_len);
    // The address stays in the socket's form: an IPv4 peer of a dual-stack socket shows up as
    // mapped IPv6 until unmapped converts it.
    udp::endpoint from;
    std::memcpy(from.data(), &addrs[k], msgs[k].msg_hdr.msg_namelen);
    from.resize(msgs[k].msg_hdr.msg_namelen);
    out[kept++] = {from, msgs[k].msg_len};
  }
  return kept;
}

// Ends pending waits with an aborted error but keeps the descriptor open, so a punch handle can
// still send.
void UdpSocket::cancel() {
  boost::system::error_code ec;
  socket_.cancel(ec);
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string UdpSocket::describe() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? fmt::format("UdpSocket {{ fd: {} }}", fd_)
            : fmt::format("UdpSocket {{ fd: {}, local: {} }}", fd_, endpoint_text(ep));
}

Result<void> PunchSocket::send_to(std::span<const std::uint8_t> data, const udp::endpoint& to) {
  const udp::endpoint dest = inner_->to_socket_form(to);
  int fd = inner_->fd();
  // Just an interrupted call is retried. The descriptor is non-blocking, so a full send buffer
  // comes back as an error instead of a wait.
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), 0, dest.data(),
                         static_cast<socklen_t>(dest.size()));
    if (n >= 0) return {};
    if (errno != EINTR) return fail(base::Error::last_os("sendto"));
  }
}

std::string PunchSocket::describe() const {
  return fmt::format("PunchSocket {{ inner: {} }}", inner_->describe());
}

Result<std::shared_ptr<PunchSocket>> bind_quic_socket(asio::any_io_executor ex, bool remote_is_v6) {
  auto bound = bind_udp_socket({asio::ip::address_v6::any(), 0}, true);
  // Reached when IPv6 is absent or dual-stack is refused, for example. If the second try fails
  // too, its error is the one reported.
  if (!bound) {
    bound = remote_is_v6 ? bind_udp_socket({asio::ip::address_v6::any(), 0}, false)
                         : bind_udp_socket({asio::ip::address_v4::any(), 0}, false);
    if (!bound) return fail(std::move(bound).error());
  }
  auto inner = std::make_shared<UdpSocket>(std::move(ex), *bound);
  return std::make_shared<PunchSocket>(std::move(inner));
}

}  // namespace quillet::link::quic
