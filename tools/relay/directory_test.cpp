#include "tools/relay/directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using proto::PeerRole;
using proto::RelayRefusal;

using namespace std::chrono_literals;

Address address(const char* text) { return boost::asio::ip::make_address(text); }

class DirectoryTest : public ::testing::Test {
 protected:
  explicit DirectoryTest(Limits limits = {}) : dir{random, limits} {}

  void host(ConnId conn, const char* from = "192.0.2.1", std::string name = "desk") {
    dir.hello(conn, {std::move(name), "Debian", PeerRole::Host, address(from)}, t0);
  }
  // Each controller from a network of its own unless told otherwise.
  void controller(ConnId conn, std::optional<std::string> from = std::nullopt) {
    if (!from) from = fmt::format("198.51.{}.{}", conn / 250, conn % 250 + 1);
    dir.hello(conn, {"laptop", "Debian", PeerRole::Controller, address(from->c_str())}, t0);
  }
  Registration reg(ConnId conn, std::optional<Registration> creds = std::nullopt, bool persistent = true,
                   bool rekey = false, base::TimePoint now = {}) {
    auto r = dir.register_host(conn, creds, persistent, rekey, now);
    EXPECT_TRUE(std::holds_alternative<Registration>(r));
    return std::holds_alternative<Registration>(r) ? std::get<Registration>(r) : Registration{};
  }
  std::optional<RelayRefusal> refusal(ConnId conn, std::uint32_t code, base::TimePoint now = {}) {
    auto r = dir.connect(conn, code, now);
    if (auto* why = std::get_if<RelayRefusal>(&r)) return *why;
    EXPECT_FALSE(std::holds_alternative<Dropped>(r));
    return std::nullopt;
  }
  std::uint64_t grant(ConnId conn, std::uint32_t code, base::TimePoint now = {}) {
    auto r = dir.connect(conn, code, now);
    EXPECT_TRUE(std::holds_alternative<Grant>(r)) << "refused";
    return std::holds_alternative<Grant>(r) ? std::get<Grant>(r).session_id : 0;
  }
  static std::uint32_t other(std::uint32_t code) { return code == 999999 ? 100000 : code + 1; }

  base::SeededRandom random{11};
  Directory dir;
  base::TimePoint t0{};
};

// Limits loose enough that a test of one rule meets no other.
Limits loose() {
  Limits l;
  l.connects_per_connection = {1000, 1000};
  l.connects_per_address = {1000, 1000};
  l.new_sessions_per_host = {1000, 1000};
  l.new_sessions_per_host_network = {1000, 1000};
  l.new_codes_per_address = {1e6, 1e6};
  // The fixture's controllers share a prefix.
  l.sessions_per_controller_prefix = 1000;
  l.writes_per_network = l.writes_per_prefix = {1e6, 1e6};
  return l;
}

class LooseDirectoryTest : public DirectoryTest {
 protected:
  LooseDirectoryTest() : DirectoryTest(loose()) {}
};

TEST_F(DirectoryTest, CodesAreSixDigitsAndProvenCodesAreKept) {
  host(1);
  auto first = reg(1);
  EXPECT_GE(first.code, 100000u);
  EXPECT_LE(first.code, 999999u);
  dir.disconnected(1, t0);
  // The host returns on a new connection with its credentials.
  host(2);
  auto again = reg(2, first);
  EXPECT_EQ(again.code, first.code);
  EXPECT_EQ(again.secret, first.secret);
  // Someone else claiming the code without its secret gets another one.
  auto forged = first;
  forged.secret[0] ^= 1;
  host(3);
  EXPECT_NE(reg(3, forged).code, first.code);
  // Rekeying while registering changes only the secret.
  auto rekeyed = reg(2, first, true, true);
  EXPECT_EQ(rekeyed.code, first.code);
  EXPECT_NE(rekeyed.secret, first.secret);
}

// A host that gives its code up holds none afterwards, persistent or not:
// controllers no longer reach it, and its next registration gets a new code.
TEST_F(DirectoryTest, AGivenUpCodeIsFreeEvenWhenPersistent) {
  controller(9);
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent);
    host(1);
    auto r = reg(1, std::nullopt, persistent);
    dir.give_up_code(1);
    EXPECT_EQ(refusal(9, r.code), RelayRefusal::UnknownCode);
    EXPECT_FALSE(dir.rekey(1, r.secret)) << "no code left to rekey";
    EXPECT_NE(reg(1).code, r.code) << "registering again gives another code";
    dir.give_up_code(1);
    dir.disconnected(1, t0);
    EXPECT_EQ(refusal(9, r.code), RelayRefusal::UnknownCode);
    dir.give_up_code(1);  // nobody there: no effect
    EXPECT_EQ(dir.code_count(), 0u);
  }
}

TEST_F(DirectoryTest, RekeyNeedsTheCurrentSecret) {
  host(1);
  auto r = reg(1);
  auto wrong = r.secret;
  wrong[3] ^= 1;
  EXPECT_FALSE(dir.rekey(1, wrong));
  EXPECT_FALSE(dir.rekey(2, r.secret)) << "not a registered host";
  auto fresh = dir.rekey(1, r.secret);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, r.secret);
}

TEST_F(DirectoryTest, ConnectGrantsOneSessionIdForBothSidesOrRefuses) {
  host(1);
  controller(9);
  controller(5);
  auto r = reg(1);
  EXPECT_EQ(refusal(9, other(r.code)), RelayRefusal::UnknownCode);
  auto result = dir.connect(9, r.code, t0);
  ASSERT_TRUE(std::holds_alternative<Grant>(result));
  auto g = std::get<Grant>(result);
  EXPECT_EQ(g.host, 1u);
  EXPECT_EQ(g.host_name, "desk");
  EXPECT_EQ(dir.route(9, g.session_id), 1u);
  EXPECT_EQ(dir.route(1, g.session_id), 9u);
  EXPECT_FALSE(dir.route(5, g.session_id)) << "a stranger can't use another session's id";

  // The host goes away: its sessions end and connects find it offline, then
  // the waiting controller hears when it is back.
  dir.disconnected(1, t0);
  EXPECT_FALSE(dir.route(9, g.session_id));
  EXPECT_EQ(refusal(9, r.code), RelayRefusal::HostOffline);
  host(4);
  (void)reg(4, r);
  EXPECT_EQ(dir.take_waiting(r.code), std::vector<ConnId>{9});
  EXPECT_TRUE(dir.take_waiting(r.code).empty());
}

TEST_F(DirectoryTest, EachRoleAsksOnlyWhatItMay) {
  host(1);
  controller(2);
  const auto code = reg(1).code;
  EXPECT_TRUE(std::holds_alternative<Dropped>(dir.register_host(2, std::nullopt, true, false, t0)))
      << "a controller registering";
  EXPECT_TRUE(std::holds_alternative<Dropped>(dir.connect(1, code, t0))) << "a host connecting";
  EXPECT_TRUE(std::holds_alternative<Dropped>(dir.connect(7, code, t0))) << "a connection without a hello";
}

TEST_F(LooseDirectoryTest, BusyHostAndFreedSessions) {
  host(1);
  auto r = reg(1, std::nullopt, false);
  std::vector<std::uint64_t> sessions;
  for (ConnId c = 100; c < 100 + dir.limits().sessions_per_host; ++c) {
    controller(c);
    sessions.push_back(grant(c, r.code));
    dir.lane_opened(sessions.back());
  }
  controller(99);
  controller(98);
  EXPECT_EQ(refusal(99, r.code), RelayRefusal::HostBusy);

  // A session whose lanes have all ended is over: a full host makes room
  // from it, and from it alone.
  dir.lane_opened(sessions[3]);
  dir.lane_closed(sessions[3]);
  EXPECT_EQ(refusal(99, r.code), RelayRefusal::HostBusy) << "one lane is still open";
  dir.lane_closed(sessions[3]);
  const auto idle = grant(99, r.code);
  EXPECT_FALSE(dir.route(103, sessions[3]));
  EXPECT_EQ(dir.route(104, sessions[4]), 1u) << "live sessions stay";
  // Full again, with one session that has carried nothing yet: the
  // newcomer takes its place rather than being refused.
  (void)grant(98, r.code, t0 + 1s);
  EXPECT_FALSE(dir.route(99, idle));
  dir.disconnected(1, t0);
  EXPECT_EQ(refusal(99, r.code), RelayRefusal::HostOffline) << "the code is kept for its host a while";
  dir.expire(t0 + dir.limits().freed_code_hold + 1s);
  EXPECT_EQ(refusal(99, r.code), RelayRefusal::UnknownCode) << "then freed";
}

// A full host gives up an ended session first, else the oldest one that has
// carried nothing; with neither, the newcomer is refused.
TEST_F(LooseDirectoryTest, AFullHostEvictsTheOldestIdleSessionBeforeRefusing) {
  Limits limits = loose();
  limits.sessions_per_host = 3;
  Directory small(random, limits);
  small.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
  const auto code = std::get<Registration>(small.register_host(1, std::nullopt, true, false, t0)).code;
  auto ask = [&](ConnId c, base::TimePoint at) -> std::optional<std::uint64_t> {
    small.hello(c, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("198.51.100.{}", c).c_str())}, t0);
    auto r = small.connect(c, code, at);
    if (auto* g = std::get_if<Grant>(&r)) return g->session_id;
    return std::nullopt;
  };
  const auto carrying = ask(10, t0);
  const auto older_idle = ask(11, t0 + 1s);
  const auto newer_idle = ask(12, t0 + 2s);
  ASSERT_TRUE(carrying && older_idle && newer_idle);
  small.lane_opened(*carrying);
  ASSERT_TRUE(ask(13, t0 + 3s));
  EXPECT_FALSE(small.route(11, *older_idle)) << "the oldest idle session went";
  EXPECT_TRUE(small.route(12, *newer_idle));
  EXPECT_TRUE(small.route(10, *carrying)) << "a session carrying lanes is never evicted for a newcomer";
  small.lane_opened(*newer_idle);
  const auto last = ask(14, t0 + 3s);  // 13's session is the idle one now
  ASSERT_TRUE(last);
  small.lane_opened(*last);
  EXPECT_FALSE(ask(15, t0 + 3s)) << "every session carries a lane: the host is busy";
}

// Live sessions with a host are counted per controller network (an IPv4
// address, an IPv6 /64), whatever the connections: more connections from one
// network get no more of the host, and another network still gets in.
TEST_F(LooseDirectoryTest, ANetworksControllersHoldAFewLiveSessionsWithAHost) {
  struct Case {
    const char* name;
    std::vector<std::string> hog;  // one connection per address
    const char* other;
  };
  const Case cases[] = {
      {"one IPv4 address", {"198.51.100.7", "198.51.100.7", "198.51.100.7"}, "198.51.100.8"},
      {"one IPv6 /64", {"2001:db8:1:2::1", "2001:db8:1:2::ffff", "2001:db8:1:2:8000::9"}, "2001:db8:1:3::1"},
      {"IPv4 mapped or not", {"198.51.100.7", "::ffff:198.51.100.7"}, "::ffff:198.51.100.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d(random, loose());
    d.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
    const auto code = std::get<Registration>(d.register_host(1, std::nullopt, true, false, t0)).code;
    ConnId next = 100;
    std::vector<ConnId> hogs;
    for (const auto& a : c.hog) {
      d.hello(next, {"laptop", "Debian", PeerRole::Controller, address(a.c_str())}, t0);
      hogs.push_back(next++);
    }
    std::size_t granted = 0;
    std::vector<std::uint64_t> sessions;
    for (int round = 0; round < 4; ++round) {
      for (ConnId h : hogs) {
        auto r = d.connect(h, code, t0);
        if (auto* g = std::get_if<Grant>(&r)) {
          ++granted;
          sessions.push_back(g->session_id);
          d.lane_opened(g->session_id);  // live for good
        } else {
          EXPECT_EQ(std::get<RelayRefusal>(r), RelayRefusal::HostBusy);
        }
      }
    }
    EXPECT_EQ(granted, d.limits().sessions_per_controller);
    d.hello(next, {"laptop", "Debian", PeerRole::Controller, address(c.other)}, t0);
    EXPECT_TRUE(std::holds_alternative<Grant>(d.connect(next, code, t0))) << "another network gets in";
    d.lane_closed(sessions.front());
    EXPECT_TRUE(std::holds_alternative<Grant>(d.connect(hogs.front(), code, t0)))
        << "a session whose lanes ended no longer counts";
  }
  // Without any lane, the network's sessions count only for a short while.
  Directory d(random, loose());
  d.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
  const auto code = std::get<Registration>(d.register_host(1, std::nullopt, true, false, t0)).code;
  d.hello(2, {"laptop", "Debian", PeerRole::Controller, address("198.51.100.7")}, t0);
  for (std::size_t i = 0; i < d.limits().sessions_per_controller; ++i) {
    EXPECT_TRUE(std::holds_alternative<Grant>(d.connect(2, code, t0)));
  }
  EXPECT_TRUE(std::holds_alternative<RelayRefusal>(d.connect(2, code, t0 + Directory::kUnusedSession)));
  EXPECT_TRUE(std::holds_alternative<Grant>(d.connect(2, code, t0 + Directory::kUnusedSession + 1ms)));
}

// The networks of one prefix (an IPv4 /24, an IPv6 /48) hold half a host's
// sessions together, however many connections they bring: a newcomer from
// another prefix still gets in, while a site with a few controllers in that
// prefix gets that half, and an office behind one address its network's share.
TEST_F(LooseDirectoryTest, TheNetworksOfOnePrefixHoldHalfAHostsSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> hog;  // the prefix's networks, 4 connections each
    const char* other;             // a newcomer from another prefix
  };
  const Case cases[] = {
      {"four addresses of one /24", {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}, "198.51.101.1"},
      {"a /24's addresses, mapped or not", {"198.51.100.1", "::ffff:198.51.100.2", "198.51.100.3", "198.51.100.4"},
       "203.0.113.1"},
      {"four /64s of one /48", {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1"},
       "2001:db8:2::1"},
      {"sixteen addresses of one /24",
       {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5", "198.51.100.6",
        "198.51.100.7", "198.51.100.8", "198.51.100.9", "198.51.100.10", "198.51.100.11", "198.51.100.12",
        "198.51.100.13", "198.51.100.14", "198.51.100.15", "198.51.100.16"},
       "198.51.101.1"},
  };
  Limits limits = loose();
  limits.sessions_per_controller_prefix = Limits{}.sessions_per_controller_prefix;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d(random, limits);
    d.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
    const auto code = std::get<Registration>(d.register_host(1, std::nullopt, true, false, t0)).code;
    ConnId next = 100;
    std::map<std::string, std::size_t> granted;
    std::vector<std::uint64_t> sessions;
    for (int round = 0; round < 4; ++round) {
      for (const auto& a : c.hog) {
        d.hello(next, {"laptop", "Debian", PeerRole::Controller, address(a.c_str())}, t0);
        auto r = d.connect(next++, code, t0);
        if (auto* g = std::get_if<Grant>(&r)) {
          ++granted[a];
          sessions.push_back(g->session_id);
          d.lane_opened(g->session_id);  // live for good
        } else {
          EXPECT_EQ(std::get<RelayRefusal>(r), RelayRefusal::HostBusy);
        }
      }
    }
    EXPECT_EQ(sessions.size(), d.limits().sessions_per_controller_prefix);
    for (const auto& [a, n] : granted) EXPECT_LE(n, d.limits().sessions_per_controller) << a;
    // Newcomers from elsewhere take the rest of the host's sessions.
    for (std::size_t i = sessions.size(); i < d.limits().sessions_per_host; ++i) {
      d.hello(next, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("203.0.{}.1", i).c_str())}, t0);
      auto r = d.connect(next++, code, t0);
      EXPECT_TRUE(std::holds_alternative<Grant>(r)) << "newcomer " << i;
      if (auto* g = std::get_if<Grant>(&r)) d.lane_opened(g->session_id);
    }
    d.hello(next, {"laptop", "Debian", PeerRole::Controller, address(c.other)}, t0);
    EXPECT_TRUE(std::holds_alternative<RelayRefusal>(d.connect(next, code, t0))) << "the host is full";
    // A session of the prefix whose lanes ended makes room for the prefix again.
    d.lane_closed(sessions.front());
    d.hello(next + 1, {"laptop", "Debian", PeerRole::Controller, address(c.hog.back().c_str())}, t0);
    EXPECT_TRUE(std::holds_alternative<Grant>(d.connect(next + 1, code, t0)));
  }
}

// A site of ten colleagues in one /24, each at an address of their own,
// each opening a session to one shared host. Those whose sessions sit
// unused (every lane ended, or none carried within its first 5 s) hold no
// place: with three of them idle, all ten are in. Sessions carrying lanes
// are live however little they send (a session keeps its Control lanes
// open while it lasts): with all ten working, eight are in, the other two
// get HostBusy, and each gets in once a colleague's session goes unused.
// A colleague is never refused while a session of the site sits unused.
TEST_F(LooseDirectoryTest, ASiteOfTenColleaguesInOnePrefixIsRefusedOnlyWhileEightOfItsSessionsCarryLanes) {
  Limits limits = loose();
  limits.sessions_per_controller_prefix = Limits{}.sessions_per_controller_prefix;
  limits.sessions_per_controller = Limits{}.sessions_per_controller;
  struct Case {
    const char* name;
    int idle;           // colleagues whose session sits unused
    bool ever_carried;  // whether those once carried lanes
    int in;             // colleagues in at once
  };
  const Case cases[] = {
      {"three idle, their lanes ended", 3, true, 10},
      {"three idle, never carried a lane past 5 s", 3, false, 10},
      {"all ten working", 0, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Directory d(random, limits);
    d.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
    const auto code = std::get<Registration>(d.register_host(1, std::nullopt, true, false, t0)).code;
    const auto later = t0 + Directory::kUnusedSession + 1ms;
    std::vector<std::uint64_t> live;
    std::vector<ConnId> refused;
    for (int i = 0; i < 10; ++i) {
      const ConnId conn = 100 + i;
      d.hello(conn, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("198.51.100.{}", i + 1).c_str())},
              t0);
      const bool idle = i < c.idle;
      auto r = d.connect(conn, code, idle ? t0 : later);
      auto* g = std::get_if<Grant>(&r);
      if (!g) {
        EXPECT_EQ(std::get<RelayRefusal>(r), RelayRefusal::HostBusy) << i;
        refused.push_back(conn);
        continue;
      }
      if (idle && c.ever_carried) {
        d.lane_opened(g->session_id);
        d.lane_closed(g->session_id);
      }
      if (!idle) {
        d.lane_opened(g->session_id);  // its Control lanes, open while it lasts
        live.push_back(g->session_id);
      }
    }
    EXPECT_EQ(10 - static_cast<int>(refused.size()), c.in);
    // Each refused colleague gets in as soon as one session goes unused.
    for (ConnId conn : refused) {
      EXPECT_TRUE(std::holds_alternative<RelayRefusal>(d.connect(conn, code, later))) << "eight carry lanes";
      d.lane_closed(live.back());
      live.pop_back();
      auto r = d.connect(conn, code, later);
      EXPECT_TRUE(std::holds_alternative<Grant>(r)) << conn;
      if (auto* g = std::get_if<Grant>(&r)) d.lane_opened(g->session_id);
    }
  }
}

// A code whose host left is kept for that host: only its secret claims it,
// from anywhere, while it is remembered; controllers find the host offline
// and hear when it is back. Past its hold the code is free again.
TEST_F(DirectoryTest, ACodeWhoseHostLeftIsClaimedOnlyWithItsSecret) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent);
    Directory d(random, Limits{});
    auto hello = [&](ConnId c, const char* from, PeerRole role = PeerRole::Host) {
      d.hello(c, {"desk", "Debian", role, address(from)}, t0);
    };
    hello(1, "192.0.2.1");
    const auto owned = std::get<Registration>(d.register_host(1, std::nullopt, persistent, false, t0));
    d.disconnected(1, t0);

    auto squat = owned;
    squat.secret[5] ^= 0x40;
    hello(2, "203.0.113.9");
    auto squatter = d.register_host(2, squat, persistent, false, t0 + 1s);
    ASSERT_TRUE(std::holds_alternative<Registration>(squatter));
    EXPECT_NE(std::get<Registration>(squatter).code, owned.code) << "a wrong secret gets another code";
    hello(9, "198.51.100.1", PeerRole::Controller);
    EXPECT_EQ(std::get<RelayRefusal>(d.connect(9, owned.code, t0 + 1s)), RelayRefusal::HostOffline);

    hello(3, "192.0.2.77");  // back, from another address
    auto back = d.register_host(3, owned, persistent, false, t0 + 2s);
    ASSERT_TRUE(std::holds_alternative<Registration>(back));
    EXPECT_EQ(std::get<Registration>(back).code, owned.code);
    EXPECT_EQ(std::get<Registration>(back).secret, owned.secret);
    EXPECT_EQ(d.take_waiting(owned.code), std::vector<ConnId>{9});
    EXPECT_FALSE(d.rekey(3, squat.secret));

    // Gone past the hold: forgotten, and still no one's by naming it; its
    // host too gets a new code.
    d.disconnected(3, t0 + 3s);
    const auto hold = persistent ? d.limits().offline_code_life : d.limits().freed_code_hold;
    hello(4, "203.0.113.9");
    auto later = d.register_host(4, squat, persistent, false, t0 + 3s + hold);
    EXPECT_NE(std::get<Registration>(later).code, owned.code) << "kept until the end of its hold";
    EXPECT_EQ(std::get<RelayRefusal>(d.connect(9, owned.code, t0 + 3s + hold + 1s)), RelayRefusal::UnknownCode);
    for (ConnId c : {5, 6}) {
      hello(c, "203.0.113.10");
      const auto claimed = std::get<Registration>(d.register_host(c, c == 5 ? squat : owned, persistent, false,
                                                                  t0 + 3s + hold + 1s));
      EXPECT_NE(claimed.code, owned.code) << "a claim of a number no one holds got it";
      EXPECT_NE(claimed.secret, squat.secret);
      EXPECT_NE(claimed.secret, owned.secret);
    }
  }
}

TEST(DirectoryNetworks, IPv6PeersMeetByTheir64AndIPv4ByTheirAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:aa:bb:1:2:3:4", "2001:db8:aa:bb::"},
      {"2001:db8:aa:bb::", "2001:db8:aa:bb::"},
      {"::1", "::"},
      {"fe80::1234", "fe80::"},
  };
  for (const auto& [in, network] : cases) EXPECT_EQ(network_of(address(in)), address(network)) << in;
}

TEST_F(LooseDirectoryTest, RegisteringAgainOnAConnectionGivesUpItsPreviousCode) {
  host(1);
  for (int i = 0; i < 1000; ++i) (void)reg(1);
  EXPECT_EQ(dir.code_count(), 1u);

  // A code the connection proved is a host's own: registering another code
  // leaves it offline for that host, not gone.
  auto owned = reg(1);
  host(2);
  (void)reg(2, owned);
  (void)reg(2);
  EXPECT_EQ(dir.code_count(), 2u);
  controller(3);
  EXPECT_EQ(refusal(3, owned.code), RelayRefusal::HostOffline);
}

// A relay's codes, one network after another: hosts registering, leaving
// and coming back, on a clock the test moves.
class Codes {
 public:
  explicit Codes(Limits limits, std::uint64_t seed = 17) : random_{seed}, dir{random_, limits} {}

  ConnId host(const std::string& from) {
    dir.hello(next_, {"desk", "Debian", PeerRole::Host, address(from.c_str())}, now);
    return next_++;
  }
  std::variant<Registration, Refused, Dropped> ask(ConnId conn, std::optional<Registration> creds = std::nullopt,
                                                   bool persistent = true) {
    return dir.register_host(conn, creds, persistent, false, now);
  }
  // A host from `from` registers: its registration, or nothing when refused.
  std::optional<Registration> registered(const std::string& from, std::optional<Registration> creds = std::nullopt,
                                         bool persistent = true) {
    auto r = ask(host(from), creds, persistent);
    if (auto* reg = std::get_if<Registration>(&r)) return *reg;
    return std::nullopt;
  }
  // A host from `from` registers and leaves.
  Registration came_and_went(const std::string& from, std::optional<Registration> creds = std::nullopt,
                             bool persistent = true) {
    const ConnId c = host(from);
    auto r = ask(c, creds, persistent);
    dir.disconnected(c, now);
    EXPECT_TRUE(std::holds_alternative<Registration>(r));
    return std::holds_alternative<Registration>(r) ? std::get<Registration>(r) : Registration{};
  }
  // What a controller finds at `code`.
  std::optional<RelayRefusal> dial(std::uint32_t code) {
    if (!controller_) {
      controller_ = next_++;
      dir.hello(*controller_, {"laptop", "Debian", PeerRole::Controller, address("198.51.100.200")}, now);
    }
    auto r = dir.connect(*controller_, code, now);
    if (auto* g = std::get_if<Grant>(&r)) dir.end_session(g->session_id);
    if (auto* why = std::get_if<RelayRefusal>(&r)) return *why;
    return std::nullopt;
  }

  base::SeededRandom random_;
  Directory dir;
  base::TimePoint now{};

 private:
  ConnId next_ = 1;
  std::optional<ConnId> controller_;
};

Limits unhurried() {
  Limits l = loose();
  l.new_codes_per_address = {1e6, 1e6};
  return l;
}

// Past each bound of the kept codes a new host still registers at once,
// with a short hold, and is told why: its number is held for it alone
// freed_code_hold after it leaves, taken back only with its secret, whoever
// else claims it meanwhile. Codes kept before stay kept for their hosts, and
// hosts beyond the bound keep their codes. A persistent host taking its
// short hold back once the bound has room (the rate refilled) gets it kept.
TEST(DirectoryCodes, NewHostsPastABoundRegisterWithAShortHold) {
  struct Case {
    const char* name;
    std::function<void(Limits&)> bound;  // to three codes
    std::vector<std::string> from;       // the fourth is past the bound
    const char* why;
    std::optional<std::string> elsewhere;  // a host beyond the bound
  };
  const Case cases[] = {
      {"the network's rate", [](Limits& l) { l.new_codes_per_address = {3, 0.01}; },
       {"192.0.2.7", "192.0.2.7", "192.0.2.7", "192.0.2.7"}, kNewCodesTooFast, "192.0.2.8"},
      {"the network's count", [](Limits& l) { l.codes_per_address = 3; },
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ff::3", "2001:db8:1:2::4"}, kNetworkFull,
       "2001:db8:1:3::1"},
      {"an IPv4 /24's count", [](Limits& l) { l.codes_per_prefix = 3; },
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, kPrefixFull, "192.0.3.1"},
      {"an IPv6 /48's count", [](Limits& l) { l.codes_per_prefix = 3; },
       {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:ffff::1", "2001:db8:1:abcd::1"}, kPrefixFull,
       "2001:db8:2:1::1"},
      {"the relay's count", [](Limits& l) { l.codes_in_all = 3; },
       {"192.0.2.1", "198.51.100.1", "2001:db8::1", "203.0.113.1"}, kRelayFull, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool persistent : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, persistent ? "persistent" : "not persistent"));
      Limits limits = unhurried();
      c.bound(limits);
      Codes codes(limits);
      std::vector<Registration> kept;
      for (std::size_t i = 0; i < 3; ++i) {
        kept.push_back(codes.came_and_went(c.from[i]));
        EXPECT_EQ(kept.back().past_bound, nullptr);
      }
      codes.now += 1s;
      // Past the bound, however often: never refused, never kept, held.
      std::vector<Registration> held;
      for (int i = 0; i < 3; ++i) {
        const ConnId past = codes.host(c.from[3]);
        auto r = codes.ask(past, std::nullopt, persistent);
        ASSERT_TRUE(std::holds_alternative<Registration>(r));
        held.push_back(std::get<Registration>(r));
        EXPECT_STREQ(held.back().past_bound, c.why);
        EXPECT_EQ(held.back().session_only, nullptr);
        EXPECT_FALSE(codes.dial(held.back().code)) << "reached while connected";
        // Its host back on a new connection before the old one ended.
        const ConnId again = codes.host(c.from[3]);
        auto back = codes.ask(again, held.back(), persistent);
        ASSERT_TRUE(std::holds_alternative<Registration>(back));
        EXPECT_EQ(std::get<Registration>(back).code, held.back().code);
        EXPECT_STREQ(std::get<Registration>(back).past_bound, c.why) << "still not kept";
        codes.dir.disconnected(past, codes.now);
        EXPECT_FALSE(codes.dial(held.back().code)) << "the old connection's end leaves it with the new one";
        codes.dir.disconnected(again, codes.now);
        EXPECT_EQ(codes.dial(held.back().code), RelayRefusal::HostOffline) << "held as its host left";
      }
      EXPECT_EQ(codes.dir.short_hold_count(), 3u);
      codes.now += codes.dir.limits().freed_code_hold;
      const bool made_kept = c.why == kNewCodesTooFast && persistent;  // the only bound with room again
      for (const auto& h : held) {
        auto squat = h;
        squat.secret[2] ^= 0x80;
        EXPECT_NE(codes.came_and_went("198.18.0.1", squat).code, h.code) << "a squatter at the hold's last moment";
        const auto back = codes.came_and_went(c.from[3], h, true);
        EXPECT_EQ(back.code, h.code) << "its host, with its secret";
        if (made_kept) {
          EXPECT_EQ(back.past_bound, nullptr) << "kept, its network's rate having room";
        } else {
          EXPECT_STREQ(back.past_bound, c.why) << "a take-back keeps the short hold while the bound binds";
        }
      }
      for (const auto& k : kept) EXPECT_EQ(codes.dial(k.code), RelayRefusal::HostOffline) << "the kept stay kept";
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(codes.came_and_went(c.from[i], kept[i]).code, kept[i].code) << "taken back with its secret";
      }
      if (c.elsewhere) {
        EXPECT_EQ(codes.came_and_went(*c.elsewhere).past_bound, nullptr) << "beyond the bound";
      }
      // The kept three, and the squatters' and the one beyond the bound when
      // the relay has room, and those made kept.
      EXPECT_EQ(codes.dir.kept_count(), (c.elsewhere ? 7u : 3u) + (made_kept ? 3u : 0u));
      codes.now += codes.dir.limits().freed_code_hold + 1s;
      codes.dir.expire(codes.now);
      for (const auto& h : held) {
        EXPECT_EQ(codes.dial(h.code), made_kept ? RelayRefusal::HostOffline : RelayRefusal::UnknownCode)
            << "past the short hold";
      }
      EXPECT_EQ(codes.dir.short_hold_count(), 0u);
    }
  }
}

// The relay's defaults: a host sharing its address with one that took the
// network's burst of new codes keeps its number over a short absence, against
// a squatter that claims it at once and one that watches through the blip.
TEST(DirectoryCodes, AHostWhoseAddressSpentItsBurstKeepsItsNumberOverABlip) {
  Codes codes(Limits{});
  const std::string office = "192.0.2.7";
  for (int i = 0; i < Limits{}.new_codes_per_address.burst; ++i) (void)codes.came_and_went(office);
  const ConnId host = codes.host(office);
  const auto owned = std::get<Registration>(codes.ask(host));
  EXPECT_STREQ(owned.past_bound, kNewCodesTooFast);
  EXPECT_EQ(owned.session_only, nullptr);
  const auto left = codes.now;
  codes.dir.disconnected(host, left);
  auto squat = owned;
  squat.secret[0] ^= 1;
  for (const auto at : {800ms, 1500ms, 2900ms}) {
    codes.now = left + at;
    EXPECT_NE(codes.came_and_went(fmt::format("203.0.113.{}", at / 100ms), squat).code, owned.code)
        << "a squatter took the number " << at / 1ms << " ms after its host left";
    EXPECT_EQ(codes.dial(owned.code), RelayRefusal::HostOffline);
  }
  codes.now = left + 3s;
  const auto back = codes.ask(codes.host(office), owned);
  ASSERT_TRUE(std::holds_alternative<Registration>(back));
  EXPECT_EQ(std::get<Registration>(back).code, owned.code);
  EXPECT_EQ(std::get<Registration>(back).secret, owned.secret);
}

// What a store keeps of the directory's reports: the held codes as they are.
struct Remembered final : HeldCodeSink {
  void held(const HeldCode& code) override { codes[code.code] = code; }
  void forgotten(std::uint32_t code) override { codes.erase(code); }
  [[nodiscard]] std::vector<HeldCode> all() const {
    std::vector<HeldCode> out;
    for (const auto& [code, c] : codes) out.push_back(c);
    return out;
  }
  std::map<std::uint32_t, HeldCode> codes;
};

// A relay restarted from what it stored: an office's hosts coming back with
// their codes and secrets within seconds get them back, kept or short held
// as before, the network's burst of new codes whole. A host online as the
// relay stopped is held from the restart on.
TEST(DirectoryCodes, AnOfficeComesBackWithItsCodesAfterARestart) {
  struct Case {
    std::size_t hosts, kept;
  };
  for (const auto& c : {Case{100, 100}, Case{300, Limits{}.codes_per_address}}) {
    SCOPED_TRACE(fmt::format("{} hosts", c.hosts));
    const std::string office = "192.0.2.7";
    std::vector<Registration> before;
    Remembered store;
    base::TimePoint stopped;
    {
      Codes first(Limits{});
      first.dir.set_sink(&store);
      for (std::size_t i = 0; i < c.hosts; ++i) {
        before.push_back(first.came_and_went(office));
        first.now += 5s;  // one new host every 5 s, each kept while there is room
      }
      const ConnId online = first.host(office);  // online as the relay stops
      (void)first.ask(online, before.front());
      stopped = first.now;
    }
    Codes restarted(Limits{}, 99);
    restarted.now = stopped + 1min;
    restarted.dir.restore(store.all(), restarted.now);
    restarted.dir.set_sink(&store);
    std::size_t kept = 0;
    for (const auto& r : before) {
      const auto back = restarted.came_and_went(office, r);
      EXPECT_EQ(back.code, r.code);
      EXPECT_EQ(back.secret, r.secret);
      EXPECT_STREQ(back.past_bound, r.past_bound);
      EXPECT_EQ(back.session_only, nullptr);
      if (!back.past_bound) ++kept;
      restarted.now += 100ms;  // all back within 30 s
    }
    EXPECT_EQ(kept, c.kept);
    if (c.kept < Limits{}.codes_per_address) {
      EXPECT_EQ(restarted.came_and_went(office).past_bound, nullptr) << "the burst is whole for a new host";
    }
  }
}

// Short holds fill a pool of their own, with a share for each prefix: past
// either a new host's code is kept only while it is connected, and forgotten
// as it leaves; holds ended make room again. The networks' counts are
// untouched by them.
TEST(DirectoryCodes, ShortHoldsAreBoundedInAllAndForEachPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // each gets a short hold
    std::string past;               // then this one gets none
    const char* why;
    std::string elsewhere;  // while this one still gets one
  };
  const Case cases[] = {
      {"a prefix's share", {"192.0.2.1", "192.0.2.2"}, "192.0.2.3", kPrefixShortHoldsFull, "192.0.3.1"},
      {"an IPv6 /48's share", {"2001:db8:1:1::1", "2001:db8:1:2::1"}, "2001:db8:1:3::1", kPrefixShortHoldsFull,
       "2001:db8:2:1::1"},
      {"the pool", {"192.0.2.1", "198.51.100.1", "2001:db8:1:1::1"}, "203.0.113.1", kShortHoldsFull, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = unhurried();
    limits.codes_in_all = 0;  // every new code past a bound
    limits.short_holds = 3;
    limits.short_holds_per_prefix = 2;
    Codes codes(limits);
    for (const auto& from : c.held) {
      const auto r = codes.came_and_went(from);
      EXPECT_STREQ(r.past_bound, kRelayFull);
      EXPECT_EQ(r.session_only, nullptr);
    }
    codes.now += 1min;
    const auto past = codes.came_and_went(c.past);
    EXPECT_STREQ(past.past_bound, kRelayFull);
    EXPECT_STREQ(past.session_only, c.why);
    EXPECT_EQ(codes.dial(past.code), RelayRefusal::UnknownCode) << "forgotten as it left";
    if (!c.elsewhere.empty()) {
      EXPECT_EQ(codes.came_and_went(c.elsewhere).session_only, nullptr);
    }
    // The first holds end: room again, without waiting for a sweep.
    codes.now += limits.freed_code_hold - 1min + 1ms;
    EXPECT_EQ(codes.came_and_went(c.past).session_only, nullptr);
    EXPECT_EQ(codes.dir.kept_count(), 0u);
  }
}

// A code counts against the network that asked for it, wherever it is
// taken back from: codes of other networks taken back into one address,
// however many and however often, leave that address's new hosts their own
// codes, kept. The relay's defaults throughout.
TEST(DirectoryCodes, CodesTakenBackIntoAnAddressLeaveItsNewHostsKeptCodes) {
  for (const bool short_holds : {false, true}) {
    SCOPED_TRACE(short_holds ? "holds of 172.8 s, taken back every 2 minutes" : "defaults, taken back once");
    Limits limits;
    if (short_holds) limits.offline_code_life = std::chrono::milliseconds(172'800);
    Codes codes(limits);
    const std::string victim = "100.64.0.1";  // a carrier's NAT
    // 21 networks ask their bursts, 1,280 codes in all.
    std::vector<Registration> stock;
    for (int n = 0; stock.size() < 1280; ++n) {
      const auto helper = fmt::format("2001:db8:{}:1::1", 100 + n);
      for (int i = 0; i < 64 && stock.size() < 1280; ++i) stock.push_back(codes.came_and_went(helper));
    }
    std::size_t asked = 0, kept = 0;
    const auto end = codes.now + (short_holds ? 10min : 15s);
    auto next_take_back = codes.now;
    while (codes.now < end) {
      if (codes.now >= next_take_back) {
        // On connections from the victim's address, each taken back and
        // left again: all but those whose hold has just ended.
        for (const auto& r : stock) {
          const ConnId c = codes.host(victim);
          auto back = codes.ask(c, r);
          ASSERT_TRUE(std::holds_alternative<Registration>(back));
          EXPECT_EQ(std::get<Registration>(back).code, r.code);
          codes.dir.disconnected(c, codes.now);
        }
        next_take_back += 2min;
      }
      // A new host behind the victim's address, every 5 s, that leaves.
      ++asked;
      const ConnId c = codes.host(victim);
      const auto reg = codes.ask(c);
      codes.dir.disconnected(c, codes.now);
      ASSERT_TRUE(std::holds_alternative<Registration>(reg))
          << "refused at " << (codes.now - base::TimePoint{}) / 1s << " s: " << std::get<Refused>(reg).why;
      if (std::get<Registration>(reg).past_bound == nullptr) ++kept;
      codes.dir.expire(codes.now);
      codes.now += 5s;
    }
    EXPECT_EQ(kept, asked);
  }
}

// However a network's hosts take their kept codes back and ask new ones, a
// code kept for its owner is never given to anyone else before its hold
// ends: pushed out of its network's share, it stays barred for its owner,
// who still takes it back with its secret. Past its hold it is free.
TEST(DirectoryCodes, AKeptCodeIsNeverGivenToAnotherBeforeItsHoldEnds) {
  Limits limits;
  limits.codes_per_address = 6;
  limits.new_codes_per_address = {1e6, 1e6};
  struct Case {
    const char* name;
    // What the victim's network does after the victim left, with `stock`,
    // its codes kept since before.
    std::function<void(Directory&, std::function<ConnId()>, std::vector<Registration>&, base::TimePoint)> attack;
  };
  const auto leave_again = [](Directory& d, ConnId c, base::TimePoint at) { d.disconnected(c, at); };
  const Case cases[] = {
      {"its stock taken back, then one new code",
       [&](Directory& d, auto conn, std::vector<Registration>& stock, base::TimePoint at) {
         for (const auto& r : stock) {
           const ConnId c = conn();
           EXPECT_EQ(std::get<Registration>(d.register_host(c, r, true, false, at)).code, r.code);
           leave_again(d, c, at);
         }
         const ConnId c = conn();
         ASSERT_TRUE(std::holds_alternative<Registration>(d.register_host(c, std::nullopt, true, false, at)));
         leave_again(d, c, at);
       }},
      {"new codes, each leaving",
       [&](Directory& d, auto conn, std::vector<Registration>&, base::TimePoint at) {
         for (int i = 0; i < 8; ++i) {
           const ConnId c = conn();
           ASSERT_TRUE(std::holds_alternative<Registration>(d.register_host(c, std::nullopt, true, false, at)));
           leave_again(d, c, at);
         }
       }},
      {"new codes online at once, then leaving",
       [&](Directory& d, auto conn, std::vector<Registration>&, base::TimePoint at) {
         std::vector<ConnId> online;
         for (int i = 0; i < 6; ++i) {
           online.push_back(conn());
           ASSERT_TRUE(std::holds_alternative<Registration>(d.register_host(online.back(), std::nullopt, true, false, at)));
         }
         for (ConnId c : online) leave_again(d, c, at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SeededRandom random{13};
    Directory d(random, limits);
    const base::TimePoint t0{};
    ConnId next = 1;
    auto conn = [&](const char* from = "192.0.2.7") {
      d.hello(next, {"desk", "Debian", PeerRole::Host, address(from)}, t0);
      return next++;
    };
    std::vector<Registration> stock;
    for (int i = 0; i < 2; ++i) {
      const ConnId h = conn();
      stock.push_back(std::get<Registration>(d.register_host(h, std::nullopt, true, false, t0)));
      d.disconnected(h, t0);
    }
    const ConnId victim = conn();
    const auto owned = std::get<Registration>(d.register_host(victim, std::nullopt, true, false, t0));
    const auto left = t0 + 1s;
    d.disconnected(victim, left);
    c.attack(d, [&] { return conn(); }, stock, left + 1s);

    auto squat = owned;
    squat.secret[7] ^= 0x10;
    const auto squatter = d.register_host(conn("203.0.113.5"), squat, true, false, left + 2s);
    ASSERT_TRUE(std::holds_alternative<Registration>(squatter));
    EXPECT_NE(std::get<Registration>(squatter).code, owned.code) << "the squatter got the victim's code";
    d.hello(900, {"laptop", "Debian", PeerRole::Controller, address("198.51.100.1")}, t0);
    EXPECT_EQ(std::get<RelayRefusal>(d.connect(900, owned.code, left + 2s)), RelayRefusal::HostOffline);

    const ConnId back = conn();
    const auto again = d.register_host(back, owned, true, false, left + 3s);
    ASSERT_TRUE(std::holds_alternative<Registration>(again));
    EXPECT_EQ(std::get<Registration>(again).code, owned.code);
    EXPECT_EQ(std::get<Registration>(again).secret, owned.secret);

    // Left again and pushed out again: past its hold it is anyone's.
    const auto gone = left + 4s;
    d.disconnected(back, gone);
    c.attack(d, [&] { return conn(); }, stock, gone);
    const auto end = gone + limits.offline_code_life;
    EXPECT_NE(std::get<Registration>(d.register_host(conn("203.0.113.6"), squat, true, false, end)).code, owned.code);
    EXPECT_NE(std::get<Registration>(d.register_host(conn("203.0.113.7"), squat, true, false, end + 1ms)).code,
              owned.code)
        << "free past its hold, yet never given to one who names it";
  }
}

// Honest hosts behind one carrier's NAT address, or spread over a shared
// /24, come at their own pace, leave and come back with their secrets: none
// is ever refused, each keeps its code while its network has room, and one
// past it is told its code is kept only while it is connected.
TEST(DirectoryCodes, HonestHostsBehindOneAddressOrPrefixAreNeverRefused) {
  struct Case {
    const char* name;
    std::size_t addresses, hosts_each;
    std::size_t kept;  // of all hosts
  };
  const Limits limits;
  const Case cases[] = {
      {"300 hosts behind one address", 1, 300, limits.codes_per_address},
      {"16 addresses of a /24, 200 hosts each", 16, 200, 16 * 200},
      {"24 addresses of a /24, 200 hosts each", 24, 200, limits.codes_per_prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Codes codes(limits);
    std::vector<std::pair<std::string, Registration>> hosts;
    for (std::size_t i = 0; i < c.hosts_each; ++i) {
      for (std::size_t a = 0; a < c.addresses; ++a) {
        const auto from = fmt::format("100.64.1.{}", a + 1);
        hosts.emplace_back(from, codes.came_and_went(from));
      }
      codes.now += 10s;  // one host a network every 10 s
    }
    const auto kept = std::count_if(hosts.begin(), hosts.end(), [](const auto& h) { return !h.second.past_bound; });
    EXPECT_EQ(static_cast<std::size_t>(kept), c.kept);
    codes.now += 24h;
    for (const auto& [from, r] : hosts) {
      const auto back = codes.came_and_went(from, r);
      if (!r.past_bound) {
        EXPECT_EQ(back.code, r.code);
        EXPECT_EQ(back.past_bound, nullptr);
      } else {
        EXPECT_NE(back.past_bound, nullptr) << "the network is still full";
      }
    }
  }
}

// A take-back keeps a code no longer than its kind of hold: a host that
// couldn't keep its code and takes it back saying it can now gets the short
// hold still; one that can't any more shortens it.
TEST(DirectoryCodes, ATakeBackGivesNoLongerHoldThanTheCodeHad) {
  Codes codes(unhurried());
  const auto short_hold = codes.came_and_went("192.0.2.7", std::nullopt, false);
  const auto long_hold = codes.came_and_went("192.0.2.7");
  codes.now += 1min;
  EXPECT_EQ(codes.came_and_went("192.0.2.8", short_hold, true).code, short_hold.code);
  EXPECT_EQ(codes.came_and_went("192.0.2.8", long_hold, false).code, long_hold.code);
  codes.now += codes.dir.limits().freed_code_hold + 1s;
  codes.dir.expire(codes.now);
  EXPECT_EQ(codes.dial(short_hold.code), RelayRefusal::UnknownCode);
  EXPECT_EQ(codes.dial(long_hold.code), RelayRefusal::UnknownCode);
  EXPECT_EQ(codes.dir.kept_count(), 0u);
}

TEST_F(DirectoryTest, OfflinePersistentCodesExpire) {
  host(1);
  host(2);
  controller(9);
  const auto offline = reg(1).code;
  const auto online = reg(2).code;
  dir.disconnected(1, t0);
  const auto life = dir.limits().offline_code_life;
  dir.expire(t0 + life);
  EXPECT_EQ(refusal(9, offline, t0 + life), RelayRefusal::HostOffline);
  dir.expire(t0 + life + 1s);
  EXPECT_EQ(refusal(9, offline, t0 + life + 1s), RelayRefusal::UnknownCode);
  EXPECT_FALSE(refusal(9, online, t0 + life + 1s)) << "a code in use never expires";
}

TEST_F(DirectoryTest, WaitsPerConnectionAreBoundedAndEndWithIt) {
  Limits limits = loose();
  limits.waits_per_connection = 2;
  Directory small(random, limits);
  std::vector<Registration> regs;
  for (ConnId c = 1; c <= 3; ++c) {
    small.hello(c, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
    regs.push_back(std::get<Registration>(small.register_host(c, std::nullopt, true, false, t0)));
    small.disconnected(c, t0);
  }
  for (ConnId c : {9, 10}) small.hello(c, {"laptop", "Debian", PeerRole::Controller, address("198.51.100.1")}, t0);
  for (const auto& r : regs) {
    EXPECT_EQ(std::get<RelayRefusal>(small.connect(9, r.code, t0)), RelayRefusal::HostOffline);
  }
  (void)small.connect(10, regs[0].code, t0);
  small.disconnected(10, t0);
  EXPECT_EQ(small.take_waiting(regs[0].code), std::vector<ConnId>{9}) << "a gone connection waits no more";
  EXPECT_EQ(small.take_waiting(regs[1].code), std::vector<ConnId>{9});
  EXPECT_TRUE(small.take_waiting(regs[2].code).empty()) << "beyond its share a connection doesn't wait";
}

// Each rate: a burst, then refusals as rate limited until time refills it.
TEST(DirectoryRates, RequestsBeyondTheirBucketAreRateLimited) {
  struct Case {
    const char* name;
    std::function<void(Limits&)> set;  // burst 3, 1 a second for the rate under test
    bool one_controller;               // all requests from one controller connection
    bool distinct_hosts;               // each grant from its own host (else from one)
    bool distinct_networks = false;    // each controller from its own network (else from one)
  };
  const Case cases[] = {
      {"connects per connection", [](Limits& l) { l.connects_per_connection = {3, 1}; }, true, true},
      {"connects per address", [](Limits& l) { l.connects_per_address = {3, 1}; }, false, true},
      {"new sessions of a host for one network", [](Limits& l) { l.new_sessions_per_host_network = {3, 1}; },
       false, false},
      {"new sessions of a host for all networks", [](Limits& l) { l.new_sessions_per_host = {3, 1}; }, false,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SeededRandom random{3};
    Limits limits = loose();
    c.set(limits);
    Directory dir(random, limits);
    const base::TimePoint t0{};
    std::vector<std::uint32_t> codes;
    for (ConnId h = 1; h <= 8; ++h) {
      dir.hello(h, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
      codes.push_back(std::get<Registration>(dir.register_host(h, std::nullopt, true, false, t0)).code);
    }
    ConnId next = 100;
    auto ask = [&](std::size_t i, base::TimePoint now) {
      const ConnId conn = c.one_controller ? 100 : next++;
      if (!c.one_controller || i == 0) {
        const auto from = c.distinct_networks ? fmt::format("198.51.100.{}", conn % 250) : "198.51.100.1";
        dir.hello(conn, {"laptop", "Debian", PeerRole::Controller, address(from.c_str())}, t0);
      }
      return dir.connect(conn, codes[c.distinct_hosts ? i : 0], now);
    };
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<Grant>(ask(i, t0))) << i;
    auto over = ask(3, t0 + 500ms);
    ASSERT_TRUE(std::holds_alternative<RelayRefusal>(over));
    EXPECT_EQ(std::get<RelayRefusal>(over), RelayRefusal::RateLimited);
    EXPECT_TRUE(std::holds_alternative<Grant>(ask(4, t0 + 1s))) << "a second later there is one more";
    EXPECT_TRUE(std::holds_alternative<RelayRefusal>(ask(5, t0 + 1s)));
  }
}

// Five networks asking a host for sessions as fast as they may, ending each
// at once, never keep out a network new to the host: the host counts new
// sessions per network, and its whole takes several networks to use up.
TEST(DirectoryRates, ManyNetworksDontUseUpAHostsNewSessions) {
  base::SeededRandom random{7};
  Directory dir(random, Limits{});
  const base::TimePoint t0{};
  dir.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
  const auto code = std::get<Registration>(dir.register_host(1, std::nullopt, true, false, t0)).code;
  for (ConnId c = 100; c < 105; ++c) {
    dir.hello(c, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("198.51.100.{}", c).c_str())}, t0);
  }
  std::size_t hostile_grants = 0;
  ConnId newcomer = 200;
  for (auto now = t0; now < t0 + 12s; now += 50ms) {
    for (ConnId c = 100; c < 105; ++c) {
      auto r = dir.connect(c, code, now);
      if (auto* g = std::get_if<Grant>(&r)) {
        ++hostile_grants;
        dir.lane_opened(g->session_id);
        dir.lane_closed(g->session_id);
      }
    }
    if ((now - t0) % 1s != 0s) continue;
    dir.hello(++newcomer, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("203.0.113.{}", newcomer % 250).c_str())}, now);
    auto r = dir.connect(newcomer, code, now);
    if (auto* g = std::get_if<Grant>(&r)) {
      dir.lane_opened(g->session_id);
      dir.lane_closed(g->session_id);
    } else {
      ADD_FAILURE() << "refused at " << (now - t0) / 1ms << " ms";
    }
  }
  const Rate share = Limits{}.new_sessions_per_host_network;
  EXPECT_LE(hostile_grants, 5 * static_cast<std::size_t>(share.burst + 12 * share.per_second));
}

// Many networks asking a host for sessions at once, in turn or one after
// another, use up the host's burst but its reserve: the next network still
// gets a session, and a network that has just had some doesn't.
TEST(DirectoryRates, BurstsFromManyNetworksAtOnceLeaveTheNextNetworkASession) {
  for (const std::size_t networks : {8, 16, 32}) {
    for (const bool in_turn : {false, true}) {
      SCOPED_TRACE(fmt::format("{} networks{}", networks, in_turn ? " in turn" : ""));
      base::SeededRandom random{9};
      Directory dir(random, Limits{});
      const base::TimePoint t0{};
      dir.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
      const auto code = std::get<Registration>(dir.register_host(1, std::nullopt, true, false, t0)).code;
      for (ConnId c = 100; c < 100 + networks; ++c) {
        dir.hello(c, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("198.51.{}.1", c).c_str())}, t0);
      }
      std::size_t granted = 0;
      auto ask = [&](ConnId c) {
        auto r = dir.connect(c, code, t0);
        if (std::holds_alternative<Grant>(r)) {
          ++granted;
        } else {
          const auto why = std::get<RelayRefusal>(r);
          EXPECT_TRUE(why == RelayRefusal::HostBusy || why == RelayRefusal::RateLimited) << static_cast<int>(why);
        }
      };
      // Sixteen each: one at a time in turn, or all at once.
      const int rounds = in_turn ? 16 : 1;
      for (int round = 0; round < rounds; ++round) {
        for (ConnId c = 100; c < 100 + networks; ++c) {
          for (int i = 0; i < 16 / rounds; ++i) ask(c);
        }
      }
      EXPECT_LE(granted, static_cast<std::size_t>(Limits{}.new_sessions_per_host.burst));
      EXPECT_FALSE(std::holds_alternative<Grant>(dir.connect(100, code, t0)));
      dir.hello(200, {"laptop", "Debian", PeerRole::Controller, address("203.0.113.1")}, t0);
      EXPECT_TRUE(std::holds_alternative<Grant>(dir.connect(200, code, t0))) << "the next network";
    }
  }
}

// Networks of five connections each, every connection asking a host at its
// limit and the network at its own, never end up counted as newcomers: a
// refused ask counts as asking. A controller from a network new to the host
// asking once a second gets a session every time.
TEST(DirectoryRates, NetworksThatKeepAskingLeaveTheReserveToNewcomers) {
  for (const std::size_t networks : {32, 128}) {
    SCOPED_TRACE(fmt::format("{} networks", networks));
    base::SeededRandom random{19};
    Directory dir(random, Limits{});
    const base::TimePoint t0{};
    dir.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
    const auto code = std::get<Registration>(dir.register_host(1, std::nullopt, true, false, t0)).code;
    constexpr ConnId kPerNetwork = 5;
    for (ConnId n = 0; n < networks; ++n) {
      const auto from = fmt::format("198.51.{}.{}", n / 200, n % 200 + 1);
      for (ConnId i = 0; i < kPerNetwork; ++i) {
        dir.hello(100 + n * kPerNetwork + i, {"laptop", "Debian", PeerRole::Controller, address(from.c_str())}, t0);
      }
    }
    const Rate per_connection = Limits{}.connects_per_connection;
    const auto step = std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(1 / (per_connection.per_second * kPerNetwork)));
    std::size_t newcomers = 0, granted = 0;
    ConnId next_newcomer = 100000;
    std::size_t turn = 0;
    // The newcomers come once every network has asked: before, each of those
    // was new to the host too.
    for (auto now = t0; now < t0 + 31s; now += step, ++turn) {
      for (ConnId n = 0; n < networks; ++n) (void)dir.connect(100 + n * kPerNetwork + turn % kPerNetwork, code, now);
      if ((now - t0) % 1s != 0s || now == t0) continue;
      ++newcomers;
      const ConnId c = next_newcomer++;
      const auto from = fmt::format("203.0.{}.{}", c / 200 % 250, c % 200 + 1);
      dir.hello(c, {"laptop", "Debian", PeerRole::Controller, address(from.c_str())}, now);
      auto r = dir.connect(c, code, now);
      if (std::holds_alternative<Grant>(r)) {
        ++granted;
      } else {
        ADD_FAILURE() << "refused at " << (now - t0) / 1ms << " ms: " << static_cast<int>(std::get<RelayRefusal>(r));
      }
    }
    EXPECT_EQ(granted, newcomers);
  }
}

// More networks asking a host than it keeps, each once every 5 s (far
// under every rate), never shut a newcomer out: the host forgets one of
// them for it, not the newcomer, and a network it forgot counts as new only
// at its next ask.
TEST(DirectoryRates, MoreNetworksAskingThanAHostKeepsLeaveNewcomersTheirSessions) {
  constexpr std::size_t kNetworks = 1100;
  base::SeededRandom random{23};
  Directory dir(random, Limits{});
  const base::TimePoint t0{};
  dir.hello(1, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, t0);
  const auto code = std::get<Registration>(dir.register_host(1, std::nullopt, true, false, t0)).code;
  for (ConnId n = 0; n < kNetworks; ++n) {
    const auto from = fmt::format("2001:db8:{:x}:{:x}::1", n / 256 + 1, n % 256);
    dir.hello(100 + n, {"laptop", "Debian", PeerRole::Controller, address(from.c_str())}, t0);
  }
  const auto step = std::chrono::duration_cast<base::Duration>(5s) / kNetworks;
  std::size_t newcomers = 0, granted = 0;
  ConnId newcomer = 100000;
  auto now = t0;
  // The newcomers come once every network has asked twice.
  for (std::size_t turn = 0; now < t0 + 30s; ++turn, now += step) {
    (void)dir.connect(100 + turn % kNetworks, code, now);
    if (now < t0 + 10s || (now - t0) % 1s >= step) continue;
    ++newcomers;
    const ConnId c = newcomer++;
    dir.hello(c, {"laptop", "Debian", PeerRole::Controller, address(fmt::format("203.0.113.{}", c % 250).c_str())}, now);
    auto r = dir.connect(c, code, now);
    if (auto* g = std::get_if<Grant>(&r)) {
      ++granted;
      dir.lane_opened(g->session_id);
      dir.lane_closed(g->session_id);
    }
  }
  EXPECT_EQ(newcomers, 20u);
  EXPECT_GE(granted, 15u) << "of " << newcomers;
  RecordProperty("newcomers_granted", static_cast<int>(granted));
}

TEST(DirectoryCodes, RunningOutOfCodesRefusesTheRegistration) {
  base::SeededRandom random{5};
  Directory dir{random, Limits{}, 100000, 100009};
  auto hello = [&](ConnId c) { dir.hello(c, {"desk", "Debian", PeerRole::Host, address("192.0.2.1")}, {}); };
  std::set<std::uint32_t> codes;
  for (ConnId c = 1; c <= 10; ++c) {
    hello(c);
    auto r = dir.register_host(c, std::nullopt, true, false, {});
    ASSERT_TRUE(std::holds_alternative<Registration>(r));
    codes.insert(std::get<Registration>(r).code);
  }
  EXPECT_EQ(codes.size(), 10u);
  hello(11);
  EXPECT_TRUE(std::holds_alternative<Refused>(dir.register_host(11, std::nullopt, true, false, {})))
      << "every code is held";
  dir.disconnected(1, {});  // persistent: its code waits for it
  auto refused = dir.register_host(11, std::nullopt, false, false, {});
  ASSERT_TRUE(std::holds_alternative<Refused>(refused));
  EXPECT_STREQ(std::get<Refused>(refused).why, kCodesTaken);
}

// What a store is told to write, counted; it stops taking writes when told.
struct CountedWrites final : HeldCodeSink {
  void held(const HeldCode& code) override {
    ++writes;
    if (full) {
      waiting = true;
    } else {
      codes[code.code] = code;
    }
  }
  void forgotten(std::uint32_t code) override {
    ++writes;
    if (!full) codes.erase(code);
  }
  [[nodiscard]] bool writable() const override { return !waiting; }
  std::size_t writes = 0;
  bool full = false, waiting = false;
  std::map<std::uint32_t, HeldCode> codes;
};

// One network can make the relay write only so much, however it loops: a
// connection claiming numbers no one holds (each claim gives up its code
// and draws another), hosts taking their codes back and leaving, and a host
// rekeying. Past its writes its new codes are kept only while connected and
// its rekeys wait; an honest host of another network, and of the same
// prefix's other networks, keeps getting kept codes meanwhile.
TEST(DirectoryCodes, WhatOneNetworkMakesTheRelayWriteIsBounded) {
  const Limits limits;
  const double most = 2 * (limits.writes_per_network.burst + 20 * limits.writes_per_network.per_second);
  struct Case {
    const char* name;
    std::function<void(Codes&, ConnId)> loop;  // one round, on the attacker's connection
  };
  const Case cases[] = {
      {"claims of numbers no one holds",
       [](Codes& codes, ConnId c) {
         Registration claim{static_cast<std::uint32_t>(100000 + codes.random_.below(900000)), {}};
         (void)codes.ask(c, claim);
       }},
      {"a host taking its code back and leaving",
       [](Codes& codes, ConnId c) {
         static std::map<Codes*, Registration> own;
         if (!own.contains(&codes)) own[&codes] = std::get<Registration>(codes.ask(c));
         (void)codes.came_and_went("203.0.113.66", own[&codes]);
       }},
      {"rekeys",
       [](Codes& codes, ConnId c) {
         static std::map<Codes*, Registration> own;
         if (!own.contains(&codes)) own[&codes] = std::get<Registration>(codes.ask(c));
         if (auto fresh = codes.dir.rekey(c, own[&codes].secret, codes.now)) own[&codes].secret = *fresh;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Codes codes(limits);
    CountedWrites sink;
    codes.dir.set_sink(&sink);
    const ConnId attacker = codes.host("203.0.113.66");
    std::size_t honest = 0;
    // 24,000 rounds in 20 s; a new honest host every second elsewhere.
    for (int round = 0; round < 24'000; ++round) {
      c.loop(codes, attacker);
      codes.now += 20s / 24'000;
      if (round % 1200 == 0) {
        const auto from = round % 2400 == 0 ? "198.51.100.7" : "203.0.113.67";
        const auto r = codes.came_and_went(from);
        EXPECT_EQ(r.past_bound, nullptr) << "an honest host of " << from;
        ++honest;
      }
    }
    EXPECT_LE(static_cast<double>(sink.writes), most + 4 * static_cast<double>(honest));
    RecordProperty(fmt::format("writes_{}", c.name[0]), static_cast<int>(sink.writes));
  }
}

// A claim of a number the relay doesn't hold spends the network's new-code
// rate as a new code does, while a host taking back its own code spends
// none: past the burst a claim gets a short hold, a take-back its kept code.
TEST(DirectoryCodes, AClaimOfAnUnknownNumberSpendsTheNetworksNewCodes) {
  const Limits limits;
  Codes codes(limits);
  const std::string network = "192.0.2.7";
  const auto own = codes.came_and_went(network);
  for (int i = 1; i < limits.new_codes_per_address.burst; ++i) {
    Registration claim{own.code == 999999 ? 100000 + static_cast<std::uint32_t>(i) : 999999, {}};
    claim.code -= static_cast<std::uint32_t>(i);
    const auto r = codes.came_and_went(network, claim);
    EXPECT_EQ(r.past_bound, nullptr) << "claim " << i << " of the burst";
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(codes.came_and_went(network, own).past_bound, nullptr) << "a take-back spends nothing";
  }
  const auto past = codes.came_and_went(network, Registration{own.code == 100000 ? 100001u : 100000u, {}});
  EXPECT_STREQ(past.past_bound, kNewCodesTooFast) << "a claim past the burst";
}

// A new secret is written before the host learns it: after a restart the
// host's new secret takes its code back and the old one doesn't. One that
// can't be written is refused and the old secret stays the host's.
TEST(DirectoryCodes, ARekeyIsWrittenBeforeTheHostLearnsIt) {
  Codes codes(Limits{});
  CountedWrites store;
  codes.dir.set_sink(&store);
  const ConnId host = codes.host("192.0.2.7");
  const auto first = std::get<Registration>(codes.ask(host));
  const auto fresh = codes.dir.rekey(host, first.secret, codes.now);
  ASSERT_TRUE(fresh);
  store.full = true;
  const auto refused = codes.dir.rekey(host, *fresh, codes.now);
  EXPECT_FALSE(refused) << "a secret the store can't write";
  EXPECT_STREQ(refused.why, kCantWrite);
  store.full = false;
  codes.dir.disconnected(host, codes.now);

  Codes restarted(Limits{}, 23);
  std::vector<HeldCode> stored;
  for (const auto& [code, c] : store.codes) stored.push_back(c);
  restarted.dir.restore(stored, restarted.now);
  auto old_secret = first;
  EXPECT_NE(restarted.came_and_went("192.0.2.7", old_secret).code, first.code) << "the secret it had before";
  auto renewed = first;
  renewed.secret = *fresh;
  EXPECT_EQ(restarted.came_and_went("192.0.2.7", renewed).code, first.code);
}

// While the store can't write, every registration is told its code isn't
// kept past its connection, new or taken back; once it can, they are kept.
TEST(DirectoryCodes, HostsAreToldTheirCodesArentKeptWhileTheStoreCantWrite) {
  Codes codes(Limits{});
  CountedWrites store;
  codes.dir.set_sink(&store);
  const auto before = codes.came_and_went("192.0.2.7");
  EXPECT_FALSE(before.unwritten);
  store.full = true;
  const auto during = codes.came_and_went("192.0.2.8");
  EXPECT_TRUE(during.unwritten);
  EXPECT_EQ(during.past_bound, nullptr) << "held in memory as ever";
  const auto back = codes.came_and_went("192.0.2.9", before);
  EXPECT_EQ(back.code, before.code);
  EXPECT_TRUE(back.unwritten);
  store.full = store.waiting = false;  // what waited is written
  EXPECT_FALSE(codes.came_and_went("192.0.2.8", during).unwritten);
}

// Codes restored with hold ends off a wall clock that may be wrong are held
// until the clock has been seen to run: none is forgotten at the restore,
// nor by a sweep or a claim; settled, their hold ends move with the clock,
// and only those still past them go.
TEST(DirectoryCodes, RestoredCodesAreHeldUntilTheClockIsSettled) {
  Codes first(Limits{});
  Remembered store;
  first.dir.set_sink(&store);
  std::vector<Registration> gone_away;
  for (int i = 0; i < 10; ++i) gone_away.push_back(first.came_and_went(fmt::format("192.0.2.{}", i + 1)));
  // The restart's clock reads 40 days ahead: every hold looks ended.
  Codes restarted(Limits{}, 5);
  restarted.now = first.now;
  std::vector<HeldCode> stored = store.all();
  for (auto& c : stored) *c.hold_end -= 40 * 24h;
  restarted.dir.restore(stored, restarted.now);
  restarted.dir.set_sink(&store);
  restarted.dir.expire(restarted.now + 1h);
  EXPECT_EQ(restarted.dir.kept_count(), 10u);
  restarted.now += 1h;
  EXPECT_EQ(restarted.dial(gone_away[0].code), RelayRefusal::HostOffline);
  EXPECT_EQ(restarted.came_and_went("192.0.2.1", gone_away[1]).code, gone_away[1].code);
  // The clock was set back 40 days meanwhile: all held still.
  EXPECT_EQ(restarted.dir.settle(40 * 24h, restarted.now), 0u);
  EXPECT_EQ(restarted.dir.kept_count(), 10u);
  for (const auto& r : gone_away) EXPECT_EQ(restarted.came_and_went("192.0.2.1", r).code, r.code);

  // A clock that was right: those past their hold go once it is settled.
  Codes third(Limits{}, 6);
  third.now = first.now;
  third.dir.restore(stored, third.now);
  EXPECT_EQ(third.dir.kept_count(), 10u);
  EXPECT_EQ(third.came_and_went("192.0.2.1", gone_away[2]).code, gone_away[2].code) << "taken back before";
  EXPECT_EQ(third.dir.settle(0s, third.now), 9u);
  EXPECT_EQ(third.dir.kept_count(), 1u);
}

}  // namespace
}  // namespace quillet::tools::relay
