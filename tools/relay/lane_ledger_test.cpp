#include "tools/relay/lane_ledger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <set>
#include <string>
#include <vector>

namespace quillet::tools::relay {
namespace {

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Connections by the address they come from: an attacker's prefix with two
// networks, and honest hosts and readers each of a prefix of its own.
struct Peers {
  const char* name;
  const char* address;
};
const Peers kPeers[] = {
    {"a1", "10.0.0.1"}, {"a2", "10.0.0.1"}, {"a3", "10.0.0.2"}, {"a4", "10.0.0.2"},  // the attacker's /24
    {"b1", "11.0.0.1"}, {"b2", "11.0.0.1"},                                          // another's
    {"h", "20.0.0.1"},  {"r", "30.0.0.1"},                                           // a host and its reader
};

ConnId conn(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPeers); ++i) {
    if (kPeers[i].name == name) return i + 1;
  }
  ADD_FAILURE() << name;
  return 0;
}

// Lanes and connections' buffers holding what they hold, over the bound:
// which the sweep cuts, in order. Reversing any step of the descent (the
// least holder first at a level, or the lane whose other end holds least)
// cuts another lane. A connection's buffers go only with the connection,
// once its lanes are cut.
TEST(LaneLedger, TheSweepCutsFromThePrefixNetworkAndConnectionHoldingMostTheLaneWhoseOtherEndHoldsMost) {
  struct Lane {
    const char *from, *to;
    std::uint64_t bytes;
  };
  struct Buffers {
    const char* conn;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::uint64_t bound;
    std::vector<Lane> lanes;
    std::vector<std::size_t> cut;  // in order
    std::vector<Buffers> buffers = {};
    std::vector<std::string> closed = {};  // in order
  };
  const Case cases[] = {
      {"within the bound none", 1000, {{"a1", "a2", 500}, {"h", "r", 500}}, {}},
      {"the prefix holding most, until all fit",
       300,
       {{"h", "r", 50}, {"a1", "a2", 100}, {"b1", "b2", 150}, {"a1", "a2", 100}, {"a1", "a2", 100}},
       {4, 3}},
      {"in it the network holding most", 300, {{"a3", "a4", 150}, {"a1", "a2", 100}, {"a1", "a2", 100}}, {2}},
      {"in it the connection holding most", 250, {{"a1", "h", 200}, {"a2", "r", 100}}, {0}},
      // The other end: by its prefix, then its network, then itself, before
      // what the lane holds.
      {"the other end whose prefix holds most, though it holds less itself", 220,
       {{"a1", "h", 110}, {"a1", "b1", 60}, {"b2", "r", 100}}, {1}},
      {"the other end whose network holds most, though it holds less itself", 250,
       {{"b1", "a1", 50}, {"b1", "a3", 80}, {"b2", "h", 100}, {"a2", "r", 60}}, {0}},
      {"the other end holding most in one network, though its lane holds less", 250,
       {{"b1", "a1", 50}, {"b1", "a2", 80}, {"b2", "h", 100}, {"a1", "r", 60}}, {0}},
      {"lanes sent toward an honest host: there the attacker's, whose other end holds most",
       250,
       {{"h", "r", 100}, {"a3", "h", 60}, {"a3", "h", 60}, {"a3", "h", 60}, {"a3", "h", 60}},
       {4, 3}},
      {"an honest reader holding more than the attacker loses first", 250,
       {{"a1", "a2", 100}, {"h", "r", 200}}, {1}},
      {"a connection holding bytes but no lane goes when its prefix holds most", 300,
       {{"h", "r", 100}, {"b1", "b2", 150}}, {}, {{"a1", 400}}, {"a1"}},
      {"its lanes first, then itself", 150, {{"a1", "a2", 100}, {"h", "r", 100}}, {0}, {{"a1", 300}}, {"a1"}},
      {"an honest host's own buffers stay while another holds more", 200, {{"h", "r", 100}}, {},
       {{"h", 50}, {"a1", 200}}, {"a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneLedger ledger({~std::uint64_t{0}, c.bound});
    std::vector<std::string> closed;
    for (const auto& p : kPeers) {
      ledger.connected(conn(p.name), ip(p.address), [&closed, name = std::string(p.name)] { closed.push_back(name); });
    }
    for (const auto& b : c.buffers) ledger.buffers(conn(b.conn), b.bytes);
    std::vector<std::size_t> cut;
    for (std::size_t i = 0; i < c.lanes.size(); ++i) {
      const auto& l = c.lanes[i];
      (void)ledger.opened(conn(l.from), conn(l.to), l.bytes, [&cut, i] { cut.push_back(i); });
    }
    const auto swept = ledger.sweep();
    EXPECT_EQ(swept.lanes, c.cut.size());
    EXPECT_EQ(swept.connections, c.closed.size());
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(closed, c.closed);
    EXPECT_LE(ledger.held(), c.bound);
    EXPECT_EQ(ledger.sweep(), LaneLedger::Swept{}) << "each is cut once";
    for (const auto& b : c.buffers) ledger.buffers(conn(b.conn), b.bytes);
    EXPECT_LE(ledger.held(), c.bound) << "a closed connection's buffers count no more";
  }
}

// A connection whose buffers and sent lanes hold its bound gets no new lane;
// lanes it receives don't count there. Past the relay's bound, only a sender
// whose prefix sends more than an even share of it is refused.
TEST(LaneLedger, NewLanesAreRefusedToASenderAtItsBoundAndPastTheRelaysToThoseHoldingMoreThanTheirShare) {
  LaneLedger ledger({1000, 3000});
  for (const auto& p : kPeers) ledger.connected(conn(p.name), ip(p.address));
  const auto a1 = conn("a1"), a2 = conn("a2"), h = conn("h"), r = conn("r");
  ledger.buffers(a1, 400);
  const auto lane = ledger.opened(a1, h, 500, [] {});
  EXPECT_EQ(ledger.admit(a1, h), LaneRefusal::none);
  ledger.resize(lane, 600);
  EXPECT_EQ(ledger.held_by(a1), 1000u);
  EXPECT_EQ(ledger.admit(a1, h), LaneRefusal::connection);
  EXPECT_EQ(ledger.admit(a2, h), LaneRefusal::none) << "another connection of the same network";
  EXPECT_EQ(ledger.admit(h, r), LaneRefusal::none) << "lanes toward it are not its own";
  ledger.buffers(a1, 0);
  EXPECT_EQ(ledger.admit(a1, h), LaneRefusal::none);
  // Past the relay's bound (four prefixes hold connections: a share is 750).
  for (int i = 0; i < 4; ++i) (void)ledger.opened(a2, a1, 600, [] {});
  (void)ledger.opened(h, r, 200, [] {});
  EXPECT_GE(ledger.held(), 3000u);
  EXPECT_EQ(ledger.lanes_sent_by(a2), 4u);
  EXPECT_EQ(ledger.lanes_sent_by(a1), 1u) << "the lanes it receives are not its own";
  EXPECT_EQ(ledger.admit(conn("a3"), a1), LaneRefusal::relay) << "its prefix sends 3000";
  EXPECT_EQ(ledger.admit(h, r), LaneRefusal::none) << "a sender within its share";
  EXPECT_EQ(ledger.admit(r, h), LaneRefusal::none);
  (void)ledger.sweep();
  EXPECT_LE(ledger.held(), 3000u);
}

// Connections and lanes come and go in any order: a lane whose receiver
// left still counts until it closes, and nothing is left once all are gone.
TEST(LaneLedger, EverythingCountedIsLetGoWhateverTheOrder) {
  LaneLedger ledger({1000, 1000});
  ledger.connected(1, ip("10.0.0.1"));
  ledger.connected(2, ip("10.0.0.2"));
  ledger.buffers(1, 100);
  const auto lane = ledger.opened(1, 2, 300, [] { ADD_FAILURE() << "cut within the bound"; });
  ledger.disconnected(2);
  EXPECT_EQ(ledger.held(), 400u);
  ledger.resize(lane, 50);
  EXPECT_EQ(ledger.held(), 150u);
  ledger.closed(lane);
  ledger.closed(lane);
  ledger.disconnected(1);
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(ledger.held_by(1), 0u);
  EXPECT_EQ(ledger.sweep(), LaneLedger::Swept{});
}

}  // namespace
}  // namespace quillet::tools::relay
