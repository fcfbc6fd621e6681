// The route probe between two network namespaces the test makes, joined by
// a veth pair: the local address towards the peer, and nothing sent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillet/base/testing/net_namespace.hpp"
#include "quillet/link/direct/candidates.hpp"

namespace quillet::link::direct {
namespace {

udp::endpoint udp_ep(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(RouteLocalIp, TheAddressTowardsThePeerWithoutSendingAndNoneWithoutARoute) {
  // near runs the probe and far stands in for the peer. The pair is made in near and its qr1 end
  // moved over to the namespace of far's thread.
  base::testing::NetNamespace near, far;
  ASSERT_TRUE(near.ok() && far.ok()) << "can't make network namespaces";
  // nodad skips duplicate address detection. Without it the IPv6 address would stay tentative for
  // a while and couldn't yet serve as a source address.
  ASSERT_EQ(near.sh(fmt::format("ip link add qr0 type veth peer name qr1 && ip link set qr1 netns {}"
                                " && ip addr add 10.79.0.1/24 dev qr0 && ip addr add fd79::1/64 dev qr0 nodad"
                                " && ip link set qr0 up",
                                far.tid())),
            0);
  ASSERT_EQ(far.sh("ip addr add 10.79.0.2/24 dev qr1 && ip addr add fd79::2/64 dev qr1 nodad"
                   " && ip link set qr1 up"),
            0);
  // Bound to exactly the first case's target, so a datagram the probe sent there would wait in
  // this socket's queue.
  const int listener = far.run([] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const udp::endpoint at = udp_ep("10.79.0.2", 5353);
    if (fd >= 0 && ::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(listener, 0);

  struct Case {
    udp::endpoint target;
    std::optional<asio::ip::address> local;
  };
  const Case cases[] = {
      {udp_ep("10.79.0.2", 5353), asio::ip::make_address("10.79.0.1")},
      {udp_ep("fd79::2", 53), asio::ip::make_address("fd79::1")},
      {udp_ep("192.0.2.1", 53), std::nullopt},     // no default route
      {udp_ep("2001:db8::1", 53), std::nullopt},  // nor for IPv6
  };
  for (const Case& c : cases) {
    // Routes belong to a namespace, so the lookup has to run inside near.
    const auto got = near.run([&] { return route_local_ip(c.target); });
    EXPECT_EQ(got, c.local) << quic::endpoint_text(c.target);
  }

  // Non-blocking, so an empty queue answers at once. errno is read right after recv, on the same
  // thread, before another call can change it.
  const auto [received, err] = far.run([&] {
    char byte;
    const ssize_t n = ::recv(listener, &byte, 1, 0);
    return std::pair(n, errno);
  });
  EXPECT_EQ(received, -1) << "the probe sent nothing";
  // EAGAIN tells an empty queue from a recv that failed for another reason.
  EXPECT_EQ(err, EAGAIN);
  ::close(listener);
}

}  // namespace
}  // namespace quillet::link::direct
