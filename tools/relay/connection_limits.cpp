#include "tools/relay/connection_limits.hpp"

namespace quillet::tools::relay {
namespace {

using Wide = unsigned __int128;  // squares of squares of counts

std::size_t count_of(const std::map<Address, std::size_t>& counts, const Address& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void let_go(std::map<Address, std::size_t>& counts, const Address& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

// With `free` of `in_all` places free, a prefix holding `prefix` is below
// its share S = free² / in_all: prefix × in_all < free².
bool prefix_below_share(std::size_t in_all, std::size_t free, std::size_t prefix) {
  return Wide{prefix} * in_all < Wide{free} * free;
}

// And a network of it holding `network` is below its share of the prefix's
// room R = S − prefix, R² / S: network × S < R², in whole numbers
// network × free² × in_all < (free² − prefix × in_all)².
bool network_below_share(std::size_t in_all, std::size_t free, std::size_t prefix, std::size_t network) {
  const Wide share = Wide{free} * free;
  const Wide holds = Wide{prefix} * in_all;
  if (holds >= share) return false;
  return Wide{network} * share * in_all < (share - holds) * (share - holds);
}

// Connections from one IPv6 address, or from a new /64 of one /48 each
// time, until the first refusal.
std::size_t most_from_one(const ConnectionBounds& bounds, bool one_network) {
  ConnectionLimits limits(bounds);
  for (std::uint32_t n = 0; n <= 0xffff; ++n) {
    const std::uint32_t subnet = one_network ? 0 : n;
    const boost::asio::ip::address_v6::bytes_type at{
        0x20, 0x01, 0x0d, 0xb8, 0, 0, static_cast<std::uint8_t>(subnet >> 8), static_cast<std::uint8_t>(subnet),
        0,    0,    0,    0,    0, 0, 0,                                      1};
    if (limits.admit(boost::asio::ip::make_address_v6(at)) != ConnectionRefusal::none) break;
  }
  return limits.held();
}

}  // namespace

ConnectionRefusal ConnectionLimits::admit(const Address& address, bool count) {
  const Address network = network_of(address);
  const Address prefix = prefix_of(network);
  const std::size_t network_holds = count_of(by_network_, network);
  const std::size_t prefix_holds = count_of(by_prefix_, prefix);
  if (held_ >= bounds_.in_all) return ConnectionRefusal::full;
  const std::size_t free = bounds_.in_all - held_;
  if (!prefix_below_share(bounds_.in_all, free, prefix_holds)) return ConnectionRefusal::prefix;
  if (!network_below_share(bounds_.in_all, free, prefix_holds, network_holds)) return ConnectionRefusal::network;
  if (count) {
    ++held_;
    ++by_network_[network];
    ++by_prefix_[prefix];
  }
  return ConnectionRefusal::none;
}

void ConnectionLimits::release(const Address& address) {
  const Address network = network_of(address);
  if (!by_network_.contains(network)) return;
  --held_;
  let_go(by_network_, network);
  let_go(by_prefix_, prefix_of(network));
}

std::size_t ConnectionLimits::held_by_network(const Address& address) const {
  return count_of(by_network_, network_of(address));
}

std::size_t ConnectionLimits::held_by_prefix(const Address& address) const {
  return count_of(by_prefix_, prefix_of(address));
}

std::size_t most_from_one_network(const ConnectionBounds& bounds) { return most_from_one(bounds, true); }
std::size_t most_from_one_prefix(const ConnectionBounds& bounds) { return most_from_one(bounds, false); }

}  // namespace quillet::tools::relay
