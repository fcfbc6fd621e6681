#include "tools/relay/lane_ledger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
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
// whose prefix sends at least the level is refused (the cases below).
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
  // Past the relay's bound: the attacker's prefix alone sends more than the level.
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

namespace quillet::tools::relay {
namespace {

// Past the bound a sender is refused only while its prefix sends at least
// the level that the prefixes sending most are brought down to for all to
// fit: what each sends (its connections' buffers here), capped at the level,
// adds up to the bound. Prefixes sending exactly the level are refused, and
// one a byte below it is not.
TEST(LaneLedger, PastTheBoundOnlyPrefixesSendingAtLeastTheLevelAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sent;  // by prefix
    std::vector<bool> refused;
  };
  // The bound is 1000 in each.
  const Case cases[] = {
      {"one far past the rest: the level is 450", {600, 300, 200, 50}, {true, false, false, false}},
      {"two alike: the level is 450", {500, 500, 100}, {true, true, false}},
      {"three, one below the level of 350", {400, 400, 300}, {true, true, false}},
      {"at the level exactly", {600, 400, 200}, {true, true, false}},
      {"a byte below it", {600, 399, 200}, {true, false, false}},
      {"all alike: each at the level", {400, 400, 400}, {true, true, true}},
      {"at the bound exactly, one alone", {1000, 0}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneLedger ledger({~std::uint64_t{0}, 1000});
    const ConnId receiver = 1000;
    ledger.connected(receiver, ip("99.0.0.1"));
    for (std::size_t p = 0; p < c.sent.size(); ++p) {
      const ConnId id = p + 1;
      ledger.connected(id, ip(("10.0." + std::to_string(p) + ".1").c_str()));
      ledger.buffers(id, c.sent[p]);
    }
    for (std::size_t p = 0; p < c.sent.size(); ++p) {
      const bool refused = ledger.admit(p + 1, receiver) == LaneRefusal::relay;
      EXPECT_EQ(refused, c.refused[p]) << "prefix " << p << " sending " << c.sent[p];
    }
  }
}

// A public relay's hosts wait for their controllers: 9,000 prefixes connected
// and idle. One prefix's small connections hold the relay past its bound
// with bytes of their own (as bytes sent past a gap), and come back as the
// sweep closes them; 50 hosts elsewhere each copy to a reader, a lane
// holding what a copy toward a slow reader holds, and open a new lane each
// round. None is refused or cut: idle prefixes send nothing and lower no
// one's level, so the level stays far above what an honest session holds.
TEST(LaneLedger, BesideThousandsOfIdlePrefixesOnlyThePrefixPastTheLevelIsRefusedOrCut) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB;
  LaneLedger ledger;  // the relay's own bounds: 1 GiB in all
  ConnId next = 1;
  for (int p = 0; p < 9000; ++p) {
    ledger.connected(next++, ip(("2001:db8:" + std::to_string(p) + "::1").c_str()));
  }
  std::vector<ConnId> hosts, readers;
  for (int h = 0; h < 50; ++h) {
    hosts.push_back(next++);
    ledger.connected(hosts.back(), ip(("20." + std::to_string(h) + ".0.1").c_str()));
    readers.push_back(next++);
    ledger.connected(readers.back(), ip(("30." + std::to_string(h) + ".0.1").c_str()));
  }
  std::size_t honest_cut = 0, attacker_closed = 0;
  std::vector<ConnId> closed_now;
  const auto attacker = [&] {
    const ConnId id = next++;
    ledger.connected(id, ip("10.0.0.1"), [&closed_now, id] { closed_now.push_back(id); });
    ledger.buffers(id, 16 * MiB);
    return id;
  };
  std::vector<std::optional<LaneLedger::LaneId>> copying(hosts.size());
  std::vector<ConnId> small;
  for (int c = 0; c < 72; ++c) small.push_back(attacker());  // 1.125 GiB
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GT(ledger.held(), ledger.bounds().in_all);
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      ASSERT_EQ(ledger.admit(hosts[h], readers[h]), LaneRefusal::none) << "host " << h;
      if (copying[h]) ledger.closed(*copying[h]);  // its last file is done
      copying[h] = ledger.opened(hosts[h], readers[h], 32 * KiB + (h % 8) * 256 * KiB, [&] { ++honest_cut; });
    }
    EXPECT_EQ(ledger.admit(small.front(), readers.front()), LaneRefusal::relay) << "the prefix past the level";
    const auto swept = ledger.sweep();
    EXPECT_EQ(swept.lanes, 0u);
    EXPECT_GT(swept.connections, 0u);
    EXPECT_LE(ledger.held(), ledger.bounds().in_all);
    // Those closed come back at once, and the attacker's prefix holds the
    // relay past its bound again.
    for (ConnId gone : std::exchange(closed_now, {})) {
      ++attacker_closed;
      ledger.disconnected(gone);
      std::erase(small, gone);
      small.push_back(attacker());
    }
  }
  EXPECT_EQ(honest_cut, 0u);
  EXPECT_GT(attacker_closed, 20u);
}

}  // namespace
}  // namespace quillet::tools::relay
