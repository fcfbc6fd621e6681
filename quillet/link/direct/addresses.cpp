/*
 * Reduces addresses to one plain form and filters a peer's offer down to those worth contacting.
 * Mapping comes before every check and comparison, so an IPv4 address and its IPv6-mapped form
 * count as the same one.
 */
#include "quillet/link/direct/addresses.hpp"

#include <algorithm>

namespace quillet::link::direct {

asio::ip::address plain_ip(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

udp::endpoint plain(const udp::endpoint& ep) { return {plain_ip(ep.address()), ep.port()}; }

bool unicast_reachable(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    return !v4.is_unspecified() && v4 != asio::ip::address_v4::broadcast() && !v4.is_multicast();
  }
  const auto v6 = ip.to_v6();
  return !v6.is_unspecified() && !v6.is_multicast() && !v6.is_link_local();
}

std::vector<udp::endpoint> usable_peer_addresses(std::span<const udp::endpoint> offered,
                                                 std::optional<udp::endpoint> local) {
  std::vector<udp::endpoint> kept;
  if (!local) return kept;
  const bool local_v4 = plain_ip(local->address()).is_v4();
  for (const udp::endpoint& raw : offered) {
    if (kept.size() == kMaxAddresses) break;
    const udp::endpoint ep = plain(raw);
    if (ep.address().is_v6() && local_v4) continue;
    if (ep.port() == 0 || !unicast_reachable(ep.address())) continue;
    kept.push_back(ep);
  }
  // The cut comes first: a list of repeats still counts each one.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

std::vector<udp::endpoint> usable_peer_addresses(std::span<const udp::endpoint> offered,
                                                 const quic::Endpoint& endpoint) {
  auto local = endpoint.local_endpoint();
  // An unreadable local address becomes nullopt, which gives an empty list.
  return usable_peer_addresses(offered, local ? std::optional(*local) : std::nullopt);
}

}  // namespace quillet::link::direct
