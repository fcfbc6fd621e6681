/*
 * Checks the socket layer against the real kernel over loopback, and the buffer arithmetic and
 * warning rule without any socket. Binding uses port 0, so the tests need no fixed port, and those
 * that need an IPv6 socket are skipped where binding one fails.
 */
#include "quillet/link/quic/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

TEST(SocketBuffers, GrantedSizeIsHalfOfWhatLinuxReports) {
  EXPECT_EQ(granted_from_read_back(2 * 2'097'152), 2'097'152u);
  EXPECT_EQ(granted_from_read_back(0), 0u);
  EXPECT_EQ(granted_from_read_back(-1), 0u);  // a failed read counts as 0
}

TEST(SocketBuffers, CappedWarningOncePerProcessOnTheSmallerSize) {
  struct Case {
    BufferSizes granted;
    bool warn_first;
  };
  const Case cases[] = {
      {{8'388'608, 8'388'608}, false},
      {{4'194'304, 4'194'304}, false},  // at the threshold is enough
      {{2'097'152, 2'097'152}, true},
      {{8'388'608, 1'048'576}, true},   // the smaller one counts
      {{1'048'576, 8'388'608}, true},
  };
  for (const Case& c : cases) {
    // A fresh flag for each case keeps one case's warning from silencing the next.
    std::atomic<bool> warned{false};
    EXPECT_EQ(take_buffer_warning(c.granted, warned), c.warn_first)
        << c.granted.recv << "/" << c.granted.send;
    // False for either of two reasons: the first call set the flag, or the sizes are large enough
    // never to warn.
    EXPECT_FALSE(take_buffer_warning(c.granted, warned)) << "never twice";
  }
}

TEST(UdpSocket, BindsDualStackCloseOnExecNonBlocking) {
  auto s = bind_udp_socket({asio::ip::address_v6::any(), 0}, true);
  if (!s) GTEST_SKIP() << "no IPv6 here: " << s.error().chain_text();
  EXPECT_TRUE(::fcntl(s->fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(s->fd, F_GETFL) & O_NONBLOCK);
  // Starts at 1 so that the 0 expected below must come from the kernel.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(::getsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  EXPECT_GT(s->buffers.recv, 0u);
  EXPECT_GT(s->buffers.send, 0u);
  ::close(s->fd);
}

TEST(PunchSocket, SendsRawDatagramsFromTheEndpointPort) {
  asio::io_context io;
  auto a = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
  auto b = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
  ASSERT_TRUE(a && b);
  PunchSocket punch(std::make_shared<UdpSocket>(io.get_executor(), *a));
  UdpSocket receiver(io.get_executor(), *b);
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(punch.send_to(bytes, *receiver.local_endpoint()));
  std::uint8_t got[16];
  udp::endpoint from;
  // The descriptor was created non-blocking; blocking mode lets the synchronous receive wait for
  // the datagram.
  receiver.asio_socket().non_blocking(false);
  const std::size_t n = receiver.asio_socket().receive_from(asio::buffer(got), from);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(from, *punch.local_endpoint());
  EXPECT_NE(punch.describe().find("PunchSocket { inner: UdpSocket"), std::string::npos);
}

TEST(UdpSocket, IPv4PeersAreMappedOnADualStackSocketAndBack) {
  asio::io_context io;
  auto s = bind_udp_socket({asio::ip::address_v6::any(), 0}, true);
  if (!s) GTEST_SKIP() << "no IPv6 here";
  UdpSocket sock(io.get_executor(), *s);
  const udp::endpoint v4{asio::ip::make_address("127.0.0.1"), 9};
  const udp::endpoint mapped = sock.to_socket_form(v4);
  EXPECT_TRUE(mapped.address().is_v6());
  // The round trip has to restore both address and port, since peers are compared as whole
  // endpoints.
  EXPECT_EQ(unmapped(mapped), v4);
  EXPECT_EQ(endpoint_text(v4), "127.0.0.1:9");
  EXPECT_EQ(endpoint_text({asio::ip::make_address("::1"), 443}), "[::1]:443");
}

}  // namespace
}  // namespace quillet::link::quic
