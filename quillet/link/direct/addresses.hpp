// Which socket addresses a direct path may use: the rules shared by the
// filter on a peer's offered addresses and by our own candidates.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::direct {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// A direct offer carries at most this many addresses.
inline constexpr std::size_t kMaxAddresses = 8;

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it holds.
[[nodiscard]] asio::ip::address plain_ip(const asio::ip::address& ip);
[[nodiscard]] udp::endpoint plain(const udp::endpoint& ep);

// Whether a datagram to this address can reach one peer: not the
// unspecified address, not a broadcast or multicast group, and for IPv6
// not link-local (a scope id would be needed, and offers carry none).
[[nodiscard]] bool unicast_reachable(const asio::ip::address& ip);

// The addresses of a peer's offer worth contacting from an endpoint whose
// local address is `local` (nothing when it can't be read): IPv4-mapped ones
// as IPv4, IPv6 ones left out when the endpoint is IPv4, port 0 and
// unreachable ones left out, at most 8 in offer order, without consecutive
// repeats. Loopback and private addresses stay: a peer on the same machine
// or LAN is reached through them.
[[nodiscard]] std::vector<udp::endpoint> usable_peer_addresses(std::span<const udp::endpoint> offered,
                                                               std::optional<udp::endpoint> local);
[[nodiscard]] std::vector<udp::endpoint> usable_peer_addresses(std::span<const udp::endpoint> offered,
                                                               const quic::Endpoint& endpoint);

}  // namespace quillet::link::direct
