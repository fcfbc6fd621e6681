// Which connections the relay takes, free of I/O and locks: the count of
// connections held in all, by network (an IPv4 address or an IPv6 /64) and
// by prefix (an IPv4 /24 or an IPv6 /48), and the rule that refuses one
// more. The server counts a connection once its address is proven and lets
// it go when the connection ends.
//
// One rule, which binds only as the table fills. With F of the N places
// free, a prefix may take one more while it holds fewer than its share
// S = F × F / N: the free places times the free part of the table. Within
// its prefix, a network may take one more while it holds fewer than
// R × R / S, where R = S − (what its prefix holds) is the prefix's room:
// the same rule with the prefix's share as its table.
//
// On an idle relay a share is most of the table: one prefix may take 3,820
// of 10,000, one network 2,278. As the table fills, shares shrink with the
// square of the free room, so those holding most are held back first while a
// newcomer holding none is answered until the table is truly full. A share
// plain in F (no square) would be no defence: whoever comes first keeps what
// it took while the room was large, and 14 prefixes, each taking half of
// what is left, would fill the table. Shrinking with F × F, each prefix that
// fills its share takes less than the one before: 10 of them leave 1,100
// places free, 50 leave 200, and filling the table takes 189.
#pragma once

#include <cstddef>
#include <map>

#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {

struct ConnectionBounds {
  // The shares' arithmetic is exact up to a billion.
  std::size_t in_all = 10'000;
};

enum class ConnectionRefusal {
  none,
  full,     // the relay holds in_all
  network,  // the connection's network holds its share of its prefix's room
  prefix,   // the connection's prefix holds its share of the free places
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
  // Networks and prefixes with a connection: none are kept without one.
  [[nodiscard]] std::size_t networks() const { return by_network_.size(); }
  [[nodiscard]] std::size_t prefixes() const { return by_prefix_.size(); }

 private:
  ConnectionBounds bounds_;
  std::size_t held_ = 0;
  std::map<Address, std::size_t> by_network_;  // by network_of
  std::map<Address, std::size_t> by_prefix_;   // by prefix_of
};

// What an idle relay takes at most from one network alone, and from the
// many networks of one prefix (the figures --help gives).
[[nodiscard]] std::size_t most_from_one_network(const ConnectionBounds& bounds);
[[nodiscard]] std::size_t most_from_one_prefix(const ConnectionBounds& bounds);

}  // namespace quillet::tools::relay
