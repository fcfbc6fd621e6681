#include "tools/relay/connection_limits.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using enum ConnectionRefusal;

Address at(const std::string& text) { return boost::asio::ip::make_address(text); }

// Connections already held, then connections asked (or let go) in turn and
// what each is answered. A, B, C, D are networks of one /24, E of another.
TEST(ConnectionLimits, ConnectionsAreBoundedPerNetworkPerPrefixAndInAllAndMoreSoWhenCrowded) {
  ConnectionBounds bounds;
  bounds.in_all = 20;
  bounds.per_network = 3;
  bounds.per_prefix = 6;
  bounds.crowded_percent = 50;  // 10
  bounds.network_when_crowded = 2;
  bounds.prefix_when_crowded = 4;
  struct Held {
    const char* from;
    std::size_t count;
  };
  struct Step {
    const char* from;
    ConnectionRefusal answer;
    bool let_go = false;  // lets one go instead of asking
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::vector<Step> steps;
  };
  const char *A = "192.0.2.1", *B = "192.0.2.2", *C = "192.0.2.3", *D = "192.0.2.4", *E = "198.51.100.1";
  const Case cases[] = {
      {"a network's bound leaves the other networks of its prefix theirs", {{A, 3}}, {{A, network}, {B, none}}},
      {"a prefix's bound over its networks leaves other prefixes theirs",
       {{A, 3}, {B, 3}},
       {{C, prefix}, {E, none}, {E, none}}},
      {"a place let go is taken again", {{A, 3}}, {{A, none, true}, {A, none}, {A, network}}},
      {"the /64s of one IPv6 /48 are networks of one prefix",
       {{"2001:db8:1:1::1", 3}, {"2001:db8:1:2::1", 3}},
       {{"2001:db8:1:1:ffff::9", network}, {"2001:db8:1:3::1", prefix}, {"2001:db8:2:1::1", none}}},
      {"an IPv4 address mapped into IPv6 is that address", {{A, 3}, {B, 2}}, {{"::ffff:192.0.2.1", network},
                                                                             {"::ffff:192.0.2.2", none},
                                                                             {C, prefix}}},
      {"crowded: a prefix holding a few gets no more, one holding fewer gets its few",
       {{A, 3}, {B, 3}, {"203.0.113.1", 3}, {"203.0.113.2", 1}},
       {{"203.0.113.3", prefix}, {E, none}, {E, none}, {E, network}, {"198.51.100.2", none},
        {"198.51.100.2", none}, {"198.51.100.3", prefix}}},
      {"crowded: a network holding a few gets no more even from a prefix holding few",
       {{A, 3}, {B, 3}, {"203.0.113.1", 3}, {E, 2}},
       {{E, network}, {"198.51.100.2", none}}},
      {"a full table refuses everyone",
       {{A, 2}, {C, 2}, {E, 2}, {"203.0.113.1", 2}, {"2001:db8:1::1", 2}, {"2001:db8:2::1", 2},
        {"2001:db8:3::1", 2}, {"2001:db8:4::1", 2}, {"2001:db8:5::1", 2}, {"2001:db8:6::1", 2}},
       {{"2001:db8:7::1", full}, {D, full}}},
  };
  for (const auto& c : cases) {
    ConnectionLimits limits(bounds);
    for (const auto& h : c.held) {
      for (std::size_t i = 0; i < h.count; ++i) ASSERT_EQ(limits.admit(at(h.from)), none) << c.name << ": " << h.from;
    }
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (step.let_go) {
        limits.release(at(step.from));
        continue;
      }
      const std::size_t before = limits.held();
      EXPECT_EQ(limits.admit(at(step.from), false), step.answer) << c.name << ", looking at step " << i;
      EXPECT_EQ(limits.held(), before) << c.name << ": looking counts nothing";
      EXPECT_EQ(limits.admit(at(step.from)), step.answer) << c.name << ", step " << i;
      EXPECT_EQ(limits.held(), before + (step.answer == none ? 1 : 0)) << c.name;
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

// 10.p.q.n: network n of /24 q of attacker p.
Address attacker(std::size_t prefix, std::size_t network) {
  return at(fmt::format("10.{}.{}.{}", prefix / 256, prefix % 256, network + 1));
}

// From each of `prefixes` in turn, as many networks with 4 connections each
// as the relay takes.
void fill_from(ConnectionLimits& limits, std::size_t prefixes) {
  for (std::size_t p = 0; p < prefixes; ++p) {
    for (std::size_t n = 0; n < 254; ++n) {
      for (int i = 0; i < 4; ++i) (void)limits.admit(attacker(p, n));
    }
  }
}

// With the relay's defaults: 2,500 networks with 4 connections each, spread
// over 11 /24s, leave room for newcomers from anywhere else, hosts and
// controllers of ordinary networks alike.
TEST(ConnectionLimits, ManyNetworksOfAFewPrefixesLeaveNewcomersFromOthersTheirPlaces) {
  ConnectionLimits limits;
  for (std::size_t n = 0; n < 2500; ++n) {
    for (int i = 0; i < 4; ++i) (void)limits.admit(attacker(n % 11, n / 11));
  }
  EXPECT_LE(limits.held(), 11 * limits.bounds().per_prefix);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(limits.admit(at(fmt::format("192.0.{}.7", i))), none) << "newcomer " << i;
  }
}

// The bound README.md states: filled one prefix after another, each with
// as many networks as it takes (the fullest a table gets from a number of
// prefixes), 80 prefixes leave a newcomer a place, 81 fill the table.
TEST(ConnectionLimits, OnlyMoreThan80PrefixesFillTheTable) {
  for (const std::size_t prefixes : {80u, 81u}) {
    ConnectionLimits limits;
    fill_from(limits, prefixes);
    EXPECT_EQ(limits.admit(at("192.0.2.1")), prefixes <= 80 ? none : full) << prefixes << " prefixes";
  }
}

}  // namespace
}  // namespace quillet::tools::relay
