// Socket addresses between their wire form (a DirectOffer's `addrs`, the
// relay's `observed`) and the form the sockets use.
#pragma once

#include <span>
#include <vector>

#include "quillet/link/direct/addresses.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::direct {

// The wire carries no IPv6 flow information or scope: both are 0.
[[nodiscard]] udp::endpoint endpoint_of(const proto::SocketAddr& addr);
[[nodiscard]] std::vector<udp::endpoint> endpoints_of(std::span<const proto::SocketAddr> addrs);
// IPv4-mapped IPv6 addresses go out as IPv4.
[[nodiscard]] proto::SocketAddr socket_addr_of(const udp::endpoint& ep);
[[nodiscard]] std::vector<proto::SocketAddr> socket_addrs_of(std::span<const udp::endpoint> eps);

}  // namespace quillet::link::direct
