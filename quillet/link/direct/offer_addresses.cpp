/*
 * Converts socket addresses between the protocol's variant form and Asio's UDP endpoints, singly
 * or as lists that keep their order and length.
 */
#include "quillet/link/direct/offer_addresses.hpp"

#include <variant>

namespace quillet::link::direct {

udp::endpoint endpoint_of(const proto::SocketAddr& addr) {
  if (const auto* v4 = std::get_if<proto::SocketAddrV4>(&addr.value)) {
    return {asio::ip::address_v4(v4->ip), v4->port};
  }
  // With neither kind held, std::get throws std::bad_variant_access.
  const auto& v6 = std::get<proto::SocketAddrV6>(addr.value);
  return {asio::ip::address_v6(v6.ip), v6.port};
}

std::vector<udp::endpoint> endpoints_of(std::span<const proto::SocketAddr> addrs) {
  std::vector<udp::endpoint> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(endpoint_of(a));
  return out;
}

proto::SocketAddr socket_addr_of(const udp::endpoint& raw) {
  const udp::endpoint ep = plain(raw);
  if (ep.address().is_v4()) return {proto::SocketAddrV4{ep.address().to_v4().to_bytes(), ep.port()}};
  return {proto::SocketAddrV6{ep.address().to_v6().to_bytes(), ep.port()}};
}

std::vector<proto::SocketAddr> socket_addrs_of(std::span<const udp::endpoint> eps) {
  std::vector<proto::SocketAddr> out;
  out.reserve(eps.size());
  for (const auto& ep : eps) out.push_back(socket_addr_of(ep));
  return out;
}

}  // namespace quillet::link::direct
