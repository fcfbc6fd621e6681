#include "tools/relay/handshake_gate.hpp"

namespace quillet::tools::relay {

// Far more networks than the whole's rate lets in while their buckets refill:
// past it, the refilled ones go at once.
constexpr std::size_t kNetworksBeforeSweep = 4096;

bool HandshakeGate::go_unproven(const Address& address, base::TimePoint now) {
  if (!whole_.ready(now)) return false;
  if (networks_.size() >= kNetworksBeforeSweep) forget_refilled(now);
  auto [it, fresh] = networks_.try_emplace(network_of(address));
  if (fresh) it->second = TokenBucket(limits_.unproven_per_network, now);
  // A network past its own rate takes nothing from the whole.
  if (!it->second.ready(now)) return false;
  return it->second.take(now) && whole_.take(now);
}

void HandshakeGate::forget_refilled(base::TimePoint now) {
  std::erase_if(networks_, [&](const auto& n) { return n.second.full(now); });
}

}  // namespace quillet::tools::relay
