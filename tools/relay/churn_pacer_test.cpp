#include "tools/relay/churn_pacer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using Level = ChurnPacer::Level;

Address churn_address(const std::string& text) { return boost::asio::ip::make_address(text); }

constexpr base::TimePoint kStart{};

ChurnLimits small_churn() {
  ChurnLimits l;
  l.streams_per_network = {8, 2};
  l.streams_per_prefix = {16, 4};
  l.connections_per_network = {4, 1};
  l.connections_per_prefix = {6, 2};
  return l;
}

// A stream's whole turn as the relay takes it: its network's, then once
// that has come, its prefix's.
base::TimePoint turn(ChurnPacer& p, const Address& a, base::TimePoint now) {
  const auto network = p.stream_turn(a, Level::network, now);
  return p.stream_turn(a, Level::prefix, std::max(now, network));
}

// Streams that come to no lane go at once up to the burst, then one at the
// rate each, in the order they came: each told its own time, none waiting on
// another's retries. The network's neighbours in its prefix wait for none of
// it while the network alone draws on the prefix, and other prefixes never.
TEST(ChurnPacer, StreamsThatComeToNoLaneGoAtTheirNetworksRateInTheOrderTheyCame) {
  ChurnPacer p(small_churn());
  const auto churner = churn_address("198.51.100.7");
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(p.stream_ready(churner, kStart)) << i;
    EXPECT_EQ(turn(p, churner, kStart), kStart) << i;
  }
  EXPECT_FALSE(p.stream_ready(churner, kStart));
  std::vector<base::TimePoint> turns;
  for (int i = 0; i < 100; ++i) turns.push_back(turn(p, churner, kStart));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(turns[i], kStart + 500ms * (i + 1)) << i;
  // Its prefix refills faster than one network draws on it: a neighbour
  // and another prefix go at once, as does an IPv6 network.
  EXPECT_EQ(turn(p, churn_address("198.51.100.8"), kStart + 50s), kStart + 50s);
  EXPECT_EQ(turn(p, churn_address("203.0.113.1"), kStart), kStart);
  EXPECT_EQ(turn(p, churn_address("2001:db8::1"), kStart), kStart);
}

// A stream that is carried gives its tokens back: a network that sends its
// lanes, however many, is never paced; one whose streams mostly come to
// lanes is paced only by those that don't. An IPv6 /64 is one network, a
// /48 one prefix, and a mapped IPv4 address is the address.
TEST(ChurnPacer, CarriedStreamsGiveTheirTokensBackSoLanesAreNeverPaced) {
  struct Case {
    const char* name;
    std::string a, b;  // two addresses of one network
  };
  const Case cases[] = {
      {"IPv4", "198.51.100.7", "::ffff:198.51.100.7"},
      {"IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChurnPacer p(small_churn());
    auto now = kStart;
    for (int i = 0; i < 10'000; ++i) {
      const auto sender = churn_address(i % 2 ? c.a : c.b);
      ASSERT_EQ(turn(p, sender, now), now) << i;
      p.give_back(sender, Level::network, now);
      p.give_back(sender, Level::prefix, now);
      // Every tenth comes to nothing.
      if (i % 10 == 0) now += 1s;
      else if (i % 10 == 1) (void)turn(p, sender, now);
    }
    // Bursts of streams that all come to nothing are paced from the next on.
    for (int i = 0; i < 8; ++i) (void)turn(p, churn_address(c.a), now);
    EXPECT_GT(turn(p, churn_address(c.b), now), now);
  }
}

// A stream refused in a live session of its sender (its receiver stalled,
// or the relay past its memory bound) gives its tokens back against a lane
// its network carried, one each and a burst of them at most: a host sending
// frames to a stalled viewer beside a viewer that reads is never paced,
// while refusals with no carried lane behind them, a neighbour's, or more
// than a burst saved up are.
TEST(ChurnPacer, RefusalsInALiveSessionGiveTheirTokensBackOnlyAgainstLanesTheirNetworkCarried) {
  const auto host = churn_address("198.51.100.7"), neighbour = churn_address("198.51.100.8");
  {
    SCOPED_TRACE("a frame to each of a reading and a stalled viewer, 10,000 times");
    ChurnPacer p(small_churn());
    for (int i = 0; i < 10'000; ++i) {
      ASSERT_EQ(turn(p, host, kStart), kStart) << i;
      p.carried(host, kStart);
      ASSERT_EQ(turn(p, host, kStart), kStart) << i;
      ASSERT_TRUE(p.refused_in_session(host, kStart)) << i;
    }
  }
  struct Case {
    const char* name;
    int carried;               // lanes the host carried first
    int carried_by_neighbour;  // and its neighbour
    int at_once;               // refused streams of the host that then go at once
  };
  const Case cases[] = {
      {"none carried", 0, 0, 8},
      {"three carried", 3, 0, 11},
      {"a neighbour's carried lanes", 0, 50, 8},
      {"more carried than a burst", 50, 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChurnPacer p(small_churn());
    for (int i = 0; i < c.carried; ++i) {
      (void)turn(p, host, kStart);
      p.carried(host, kStart);
    }
    for (int i = 0; i < c.carried_by_neighbour; ++i) {
      (void)turn(p, neighbour, kStart);
      p.carried(neighbour, kStart);
    }
    int at_once = 0;
    while (at_once < 100 && turn(p, host, kStart) == kStart) {
      ++at_once;
      (void)p.refused_in_session(host, kStart);
    }
    EXPECT_EQ(at_once, c.at_once);
  }
}

// A stream that went before its turn (its connection closed) gives its
// token back: the ones after it come sooner, and a network whose waiting
// streams all went is back at its burst once it refills, then forgotten.
TEST(ChurnPacer, StreamsThatGoBeforeTheirTurnGiveItBack) {
  ChurnPacer p(small_churn());
  const auto a = churn_address("198.51.100.7");
  for (int i = 0; i < 8; ++i) (void)p.stream_turn(a, Level::network, kStart);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p.stream_turn(a, Level::network, kStart), kStart + 500ms * (i + 1));
  for (int i = 0; i < 20; ++i) p.give_back(a, Level::network, kStart + 100ms);
  EXPECT_LE(p.stream_turn(a, Level::network, kStart + 200ms), kStart + 500ms);
  p.forget_refilled(kStart + 10s);
  EXPECT_EQ(p.remembered(), 0u);
  p.give_back(a, Level::network, kStart + 10s);  // nothing to give back to
  EXPECT_EQ(p.remembered(), 0u);
}

// Many networks of one prefix share its rate: past the prefix's burst, each
// network's streams wait for the prefix after their own turn came.
TEST(ChurnPacer, ManyNetworksOfAPrefixShareItsRate) {
  ChurnPacer p(small_churn());
  base::TimePoint last{};
  for (int n = 1; n <= 10; ++n) {
    for (int i = 0; i < 4; ++i) last = std::max(last, turn(p, churn_address(fmt::format("198.51.100.{}", n)), kStart));
  }
  // 40 streams, 16 at once, then 4 a second on the prefix.
  EXPECT_EQ(last, kStart + 6s);
  EXPECT_EQ(turn(p, churn_address("198.51.101.1"), kStart), kStart) << "another prefix";
}

// New connections: a network's and a prefix's bursts, then their rates;
// refused past either, a network past its own rate taking nothing from its
// prefix. The buckets are forgotten once refilled.
TEST(ChurnPacer, NewConnectionsGoAtTheirNetworksAndPrefixsRates) {
  ChurnPacer p(small_churn());
  const auto a = churn_address("198.51.100.7"), neighbour = churn_address("198.51.100.8");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.admit_connection(a, kStart)) << i;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(p.admit_connection(a, kStart)) << "past the network's burst";
  EXPECT_TRUE(p.admit_connection(neighbour, kStart));
  EXPECT_TRUE(p.admit_connection(neighbour, kStart));
  EXPECT_FALSE(p.admit_connection(neighbour, kStart)) << "past the prefix's burst";
  EXPECT_TRUE(p.admit_connection(churn_address("203.0.113.1"), kStart)) << "another prefix";
  EXPECT_TRUE(p.admit_connection(a, kStart + 1s)) << "the network and its prefix refilled";
  EXPECT_TRUE(p.admit_connection(neighbour, kStart + 1s));
  EXPECT_FALSE(p.admit_connection(neighbour, kStart + 1s)) << "the prefix's tokens were taken";
  EXPECT_TRUE(p.admit_connection(neighbour, kStart + 1500ms));
  p.forget_refilled(kStart + 1h);
  EXPECT_EQ(p.remembered(), 0u);
}

// An office behind one address coming back all at once, and a school in
// one /24, at the defaults: all their connections are taken at once, and
// their lanes never wait.
TEST(ChurnPacer, AnOfficeOrASchoolComingBackAllAtOnceIsTakenAtTheDefaults) {
  ChurnPacer p;
  for (int i = 0; i < 320; ++i) EXPECT_TRUE(p.admit_connection(churn_address("198.51.100.7"), kStart)) << i;
  for (int i = 0; i < 600; ++i) {
    EXPECT_TRUE(p.admit_connection(churn_address(fmt::format("203.0.113.{}", i % 250 + 1)), kStart)) << i;
  }
}

}  // namespace
}  // namespace quillet::tools::relay
