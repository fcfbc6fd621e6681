#include "tools/relay/connection_limits.hpp"
#include "tools/relay/testing/networks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using enum ConnectionRefusal;

Address at(const std::string& text) { return boost::asio::ip::make_address(text); }

using testing::network_in;

// Prefix `n` (from 0) of the attackers: an IPv6 /48, of 65,536 networks.
Address prefix_number(std::size_t n) { return at(fmt::format("fd00:0:{:x}::1", n)); }

// Asks from `next(i)` for the i-th connection, up to `most`, until one is
// refused; checks at each that looking answers as asking does and counts
// nothing. How many were admitted, and the refusal that ended it (none if
// `most` were).
std::pair<std::size_t, ConnectionRefusal> fill(ConnectionLimits& limits, const std::function<Address(std::size_t)>& next,
                                               std::size_t most = SIZE_MAX) {
  for (std::size_t i = 0; i < most; ++i) {
    const Address from = next(i);
    const std::size_t before = limits.held();
    const auto looked = limits.admit(from, false);
    EXPECT_EQ(limits.held(), before) << "looking counts nothing";
    const auto answer = limits.admit(from);
    EXPECT_EQ(answer, looked) << "looking answers as asking does";
    if (answer != none) return {i, answer};
  }
  return {most, none};
}

// On a table of 100, connections asked in turn until refused (or let go):
// how many each turn gets and why it ends. A, B, C are networks of one /24,
// E of another.
TEST(ConnectionLimits, ANetworkTakesItsShareOfItsPrefixsRoomAndAPrefixItsShareOfTheFreePlaces) {
  enum class From { one_network, networks_of_its_prefix, prefixes };
  struct Turn {
    const char* from;
    std::size_t admitted;
    ConnectionRefusal then;
    From spread = From::one_network;
    bool let_go = false;  // lets `admitted` connections go instead of asking
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
  };
  const char *A = "192.0.2.1", *B = "192.0.2.2", *C = "192.0.2.3", *E = "198.51.100.1";
  const Case cases[] = {
      {"one network alone, then its neighbours take less and less of its prefix's room; another prefix more",
       {{A, 23, network}, {B, 8, network}, {C, 3, network}, {E, 12, network}}},
      {"a prefix of many networks takes its share of the free places",
       {{A, 39, prefix, From::networks_of_its_prefix}, {E, 10, network}}},
      {"places let go are taken again", {{A, 23, network}, {A, 3, none, From::one_network, true}, {A, 3, network}}},
      {"a /64 is one network, a /48 one prefix",
       {{"2001:db8:1:1::1", 23, network},
        {"2001:db8:1:1:ffff::9", 0, network},
        {"2001:db8:1:2::1", 8, network},
        {"2001:db8:2::1", 13, network}}},
      {"an IPv4 address mapped into IPv6 is that address",
       {{A, 23, network}, {"::ffff:192.0.2.1", 0, network}, {"::ffff:192.0.2.2", 8, network}}},
      {"a newcomer holding none is answered until the table is full, then no one is",
       {{A, 100, full, From::prefixes}, {"2001:db8::1", 0, full}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits({.in_all = 100});
    std::size_t prefixes_used = 0;
    for (std::size_t t = 0; t < c.turns.size(); ++t) {
      const Turn& turn = c.turns[t];
      const Address from = at(turn.from);
      if (turn.let_go) {
        for (std::size_t i = 0; i < turn.admitted; ++i) limits.release(from);
        continue;
      }
      const auto [admitted, then] = fill(limits, [&](std::size_t i) {
        switch (turn.spread) {
          case From::one_network: return from;
          case From::networks_of_its_prefix: return network_in(from, i);
          case From::prefixes: return prefix_number(prefixes_used++);
        }
        return from;
      });
      EXPECT_EQ(admitted, turn.admitted) << "turn " << t;
      EXPECT_EQ(then, turn.then) << "turn " << t;
    }
  }
}

TEST(ConnectionLimits, LettingGoOfEveryConnectionKeepsNoNetworkNorPrefix) {
  ConnectionLimits limits;
  const std::vector<std::string> from = {"192.0.2.1", "192.0.2.2", "::ffff:192.0.2.1", "2001:db8:1:1::1",
                                         "2001:db8:1:2::7"};
  for (const auto& f : from) ASSERT_EQ(limits.admit(at(f)), none);
  EXPECT_EQ(limits.networks(), 4u);
  EXPECT_EQ(limits.prefixes(), 2u);
  for (const auto& f : from) limits.release(at(f));
  EXPECT_EQ(limits.held(), 0u);
  EXPECT_EQ(limits.networks(), 0u);
  EXPECT_EQ(limits.prefixes(), 0u);
}

// Honest sites at the relay's defaults, each alone on it, and then all but
// the biggest office on it together, followed by 2,500 small networks of
// prefixes of their own: every connection is admitted.
TEST(ConnectionLimits, BigSitesAllConnectToARelayWithRoom) {
  struct Site {
    const char* name;
    const char* from;
    std::size_t connections;
    std::size_t networks;  // spread over this many networks of its prefix
    bool together = true;
  };
  const Site sites[] = {
      {"an office of 600 behind one address", "192.0.2.1", 600, 1},
      {"an office of 2,000 behind one address", "192.0.2.1", 2000, 1, false},
      {"a school of 600 on three addresses of one /24", "198.51.100.1", 600, 3},
      {"a site of 2,000 on 8 addresses of one /24", "203.0.113.1", 2000, 8},
      {"a site of 2,000 in one /48, two a /64", "2001:db8:7::1", 2000, 1000},
  };
  const auto admit_site = [](ConnectionLimits& limits, const Site& s) {
    const auto [admitted, then] =
        fill(limits, [&](std::size_t i) { return network_in(at(s.from), i % s.networks); }, s.connections);
    EXPECT_EQ(admitted, s.connections) << s.name << ": refused as " << static_cast<int>(then);
  };
  for (const auto& s : sites) {
    ConnectionLimits limits;
    admit_site(limits, s);
  }
  ConnectionLimits limits;
  for (const auto& s : sites) {
    if (s.together) admit_site(limits, s);
  }
  for (std::size_t n = 0; n < 2500; ++n) ASSERT_EQ(limits.admit(prefix_number(n)), none) << "small network " << n;
  EXPECT_EQ(limits.held(), 600u + 600 + 2000 + 2000 + 2500);
}

// Attackers' prefixes, each filling its share from as many networks as it
// takes, one after another (the order that takes most: each takes while the
// room is largest). Each takes less than the one before, and before each a
// newcomer holding none, from a prefix of its own, would be answered, until
// 189 fill the table. Beside 18 of them, an office of 4 in a prefix of its
// own adds 10 more behind its one address.
TEST(ConnectionLimits, PrefixesFillingTheirSharesLeaveNewcomersTheirPlaces) {
  ConnectionLimits limits;
  std::vector<std::size_t> took;
  while (limits.held() < limits.bounds().in_all) {
    EXPECT_EQ(limits.admit(at("192.0.2.1"), false), none) << "a newcomer, beside " << took.size() << " prefixes";
    if (took.size() == 18) {
      ConnectionLimits crowded = limits;
      const auto [office, then] = fill(crowded, [](std::size_t) { return at("198.51.100.7"); });
      EXPECT_EQ(office, 14u) << "an office beside 18 attacking prefixes";
    }
    const Address attacker = prefix_number(took.size());
    const auto [admitted, then] = fill(limits, [&](std::size_t i) { return network_in(attacker, i); });
    EXPECT_TRUE(then == prefix || then == full);
    if (!took.empty()) {
      EXPECT_LE(admitted, took.back());
    }
    took.push_back(admitted);
    if (took.size() == 10) {
      EXPECT_EQ(limits.held(), 8900u) << "10 prefixes leave 1,100 places";
    }
    if (took.size() == 50) {
      EXPECT_EQ(limits.held(), 9798u) << "50 prefixes leave 202 places";
    }
  }
  EXPECT_EQ(took.front(), most_from_one_prefix(limits.bounds()));
  EXPECT_EQ(took.front(), 3820u);
  EXPECT_EQ(took.size(), 189u) << "prefixes that fill the table";
}

// Two addresses of a /24 taking all they may leave its other networks
// theirs; a prefix that took much on an idle relay gets no more once honest
// newcomers fill it, while one that holds few still does.
TEST(ConnectionLimits, ThoseHoldingMostAreHeldBackFirst) {
  {
    ConnectionLimits limits;
    const auto [a, a_then] = fill(limits, [](std::size_t) { return at("192.0.2.1"); });
    const auto [b, b_then] = fill(limits, [](std::size_t) { return at("192.0.2.2"); });
    EXPECT_EQ(a, most_from_one_network(limits.bounds()));
    EXPECT_EQ(a, 2278u);
    EXPECT_EQ(a_then, network);
    EXPECT_EQ(b_then, network);
    const auto [others, others_then] =
        fill(limits, [](std::size_t i) { return network_in(at("192.0.2.0"), 2 + i); }, 252);
    EXPECT_EQ(others, 252u) << "every other network of the /24";
  }
  {
    ConnectionLimits limits;
    const auto [big, big_then] = fill(limits, [](std::size_t i) { return network_in(at("192.0.2.0"), i); }, 3000);
    const auto [small, small_then] =
        fill(limits, [](std::size_t i) { return network_in(at("198.51.100.0"), i); }, 10);
    EXPECT_EQ(big + small, 3010u);
    for (std::size_t n = 0; n < 4000; ++n) ASSERT_EQ(limits.admit(prefix_number(n)), none);
    EXPECT_EQ(limits.admit(at("192.0.2.99")), prefix) << "the prefix holding 3,000";
    EXPECT_EQ(limits.admit(at("198.51.100.99")), none) << "the prefix holding 10";
  }
}

}  // namespace
}  // namespace quillet::tools::relay
