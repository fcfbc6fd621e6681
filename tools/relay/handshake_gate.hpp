// Which new connections must first prove their address, free of I/O.
//
// The source of a connection's first packet can be forged, and a handshake
// answering it holds the connection's TLS and transport state until it
// completes or times out: a flood of first packets from addresses that never
// answer would make the relay hold a handshake for each. So a first packet
// goes ahead unproven only within a rate, for all networks together and for
// its own network (an IPv4 address or an IPv6 /64). Above it the endpoint
// answers with a Retry, which holds nothing, and only a client that receives
// at its address comes back, with a token that proves it.
//
// A network's bucket is made only once the whole gave a token, and forgotten
// once it has refilled: forged sources make the table no larger than the
// whole's rate allows.
#pragma once

#include <cstddef>
#include <map>

#include "quillet/base/clock.hpp"
#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

struct HandshakeLimits {
  Rate unproven{64, 16};            // unproven handshakes, all networks together
  Rate unproven_per_network{4, 1};  // and from one network
};

class HandshakeGate {
 public:
  explicit HandshakeGate(HandshakeLimits limits = {}, base::TimePoint now = {})
      : limits_(limits), whole_(limits.unproven, now) {}

  // Whether a first packet from `address` may go ahead without proving it;
  // false asks for a Retry. Counts the handshake when it may.
  [[nodiscard]] bool go_unproven(const Address& address, base::TimePoint now);
  // Forgets the networks whose buckets have refilled.
  void forget_refilled(base::TimePoint now);
  [[nodiscard]] std::size_t networks() const { return networks_.size(); }

 private:
  HandshakeLimits limits_;
  TokenBucket whole_;
  std::map<Address, TokenBucket> networks_;  // by network_of
};

}  // namespace quillet::tools::relay
