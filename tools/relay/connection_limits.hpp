// Which connections the relay takes, free of I/O and locks: the count of
// connections held in all, by network (an IPv4 address or an IPv6 /64) and
// by prefix (an IPv4 /24 or an IPv6 /48), and the rule that refuses one
// more. The server counts a connection once its address is proven and lets
// it go when the connection ends.
//
// The bounds per network and per prefix keep one subscriber, and one holder
// of many networks, to a share of the table. Past the crowded share of it,
// a network or a prefix that already holds a few gets no more: the last
// places go one by one to those that hold few, so a handful of prefixes,
// each at its bound, can't fill the table for a newcomer from another.
#pragma once

#include <cstddef>
#include <map>

#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

struct ConnectionBounds {
  std::size_t in_all = 10'000;
  // An office behind one address: as many as the codes the relay keeps for
  // one network, so that each of its hosts can be online at once.
  std::size_t per_network = 256;
  // Far above what one office's /24, or the subscribers of one /48 that use
  // the relay at once, hold; yet 17 prefixes at it stay below the crowded
  // share, so that a few prefixes never make the relay crowded.
  std::size_t per_prefix = 512;
  // Past this share of in_all the relay is crowded.
  std::size_t crowded_percent = 90;
  // When crowded, a network or a prefix holding this many or more gets no
  // more. The room left (10% of in_all, 1,000 places) then takes at least
  // 63 prefixes to fill.
  std::size_t network_when_crowded = 4;
  std::size_t prefix_when_crowded = 16;
};

enum class ConnectionRefusal {
  none,
  full,     // the relay holds in_all
  network,  // the connection's network holds its share
  prefix,   // the connection's prefix holds its share
};

class ConnectionLimits {
 public:
  explicit ConnectionLimits(ConnectionBounds bounds = {}) : bounds_(bounds) {}

  // Whether a connection from `address` may be held, and counts it when it
  // may and `count` is set; with `count` false it only looks.
  [[nodiscard]] ConnectionRefusal admit(const Address& address, bool count = true);
  // Lets go of a connection from `address` that admit counted.
  void release(const Address& address);

  [[nodiscard]] const ConnectionBounds& bounds() const { return bounds_; }
  [[nodiscard]] std::size_t held() const { return held_; }
  [[nodiscard]] std::size_t held_by_network(const Address& address) const;
  [[nodiscard]] std::size_t held_by_prefix(const Address& address) const;
  [[nodiscard]] bool crowded() const { return held_ * 100 >= bounds_.in_all * bounds_.crowded_percent; }
  // Networks and prefixes with a connection: none are kept without one.
  [[nodiscard]] std::size_t networks() const { return by_network_.size(); }
  [[nodiscard]] std::size_t prefixes() const { return by_prefix_.size(); }

 private:
  ConnectionBounds bounds_;
  std::size_t held_ = 0;
  std::map<Address, std::size_t> by_network_;  // by network_of
  std::map<Address, std::size_t> by_prefix_;   // by prefix_of
};

}  // namespace quillet::tools::relay
