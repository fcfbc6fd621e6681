#include "tools/relay/connection_limits.hpp"

namespace quillet::tools::relay {
namespace {

std::size_t count_of(const std::map<Address, std::size_t>& counts, const Address& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void let_go(std::map<Address, std::size_t>& counts, const Address& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

ConnectionRefusal ConnectionLimits::admit(const Address& address, bool count) {
  const Address network = network_of(address);
  const Address prefix = prefix_of(network);
  const std::size_t network_holds = count_of(by_network_, network);
  const std::size_t prefix_holds = count_of(by_prefix_, prefix);
  if (held_ >= bounds_.in_all) return ConnectionRefusal::full;
  if (network_holds >= bounds_.per_network || (crowded() && network_holds >= bounds_.network_when_crowded)) {
    return ConnectionRefusal::network;
  }
  if (prefix_holds >= bounds_.per_prefix || (crowded() && prefix_holds >= bounds_.prefix_when_crowded)) {
    return ConnectionRefusal::prefix;
  }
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

}  // namespace quillet::tools::relay
