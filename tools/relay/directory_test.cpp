#include "tools/relay/directory.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillet::tools::relay {
namespace {

using proto::RelayRefusal;

using namespace std::chrono_literals;

class DirectoryTest : public ::testing::Test {
 protected:
  base::SeededRandom random{11};
  Directory dir{random};
  base::TimePoint t0{};
};

TEST_F(DirectoryTest, CodesAreSixDigitsAndProvenCodesAreKept) {
  auto first = dir.register_host(1, std::nullopt, true, false).value();
  EXPECT_GE(first.code, 100000u);
  EXPECT_LE(first.code, 999999u);
  dir.disconnected(1);
  // The host returns on a new connection with its credentials.
  auto again = dir.register_host(2, first, true, false).value();
  EXPECT_EQ(again.code, first.code);
  EXPECT_EQ(again.secret, first.secret);
  // Someone else claiming the code without its secret gets another one.
  auto forged = first;
  forged.secret[0] ^= 1;
  EXPECT_NE(dir.register_host(3, forged, true, false)->code, first.code);
  // Rekeying while registering changes only the secret.
  auto rekeyed = dir.register_host(2, first, true, true).value();
  EXPECT_EQ(rekeyed.code, first.code);
  EXPECT_NE(rekeyed.secret, first.secret);
}

TEST_F(DirectoryTest, RekeyNeedsTheCurrentSecret) {
  auto reg = dir.register_host(1, std::nullopt, true, false).value();
  auto wrong = reg.secret;
  wrong[3] ^= 1;
  EXPECT_FALSE(dir.rekey(1, wrong));
  EXPECT_FALSE(dir.rekey(2, reg.secret)) << "not a registered host";
  auto fresh = dir.rekey(1, reg.secret);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, reg.secret);
}

TEST_F(DirectoryTest, ConnectGrantsOneSessionIdForBothSidesOrRefuses) {
  dir.hello(1, {"desk", "Debian"});
  auto reg = dir.register_host(1, std::nullopt, true, false).value();
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(9, reg.code == 999999 ? 100000 : reg.code + 1, t0)), RelayRefusal::UnknownCode);
  auto result = dir.connect(9, reg.code, t0);
  ASSERT_TRUE(std::holds_alternative<Grant>(result));
  auto grant = std::get<Grant>(result);
  EXPECT_EQ(grant.host, 1u);
  EXPECT_EQ(grant.host_name, "desk");
  EXPECT_EQ(dir.route(9, grant.session_id), 1u);
  EXPECT_EQ(dir.route(1, grant.session_id), 9u);
  EXPECT_FALSE(dir.route(5, grant.session_id)) << "a stranger can't use another session's id";

  // The host goes away: its sessions end and connects find it offline, then
  // the waiting controller hears when it is back.
  dir.disconnected(1);
  EXPECT_FALSE(dir.route(9, grant.session_id));
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(9, reg.code, t0)), RelayRefusal::HostOffline);
  (void)dir.register_host(4, reg, true, false);
  EXPECT_EQ(dir.take_waiting(reg.code), std::vector<ConnId>{9});
  EXPECT_TRUE(dir.take_waiting(reg.code).empty());
}

TEST_F(DirectoryTest, BusyHostAndFreedCodes) {
  auto reg = dir.register_host(1, std::nullopt, false, false).value();
  std::vector<std::uint64_t> sessions;
  for (std::size_t i = 0; i < Directory::kMaxSessionsPerHost; ++i) {
    auto result = dir.connect(100 + i, reg.code, t0);
    ASSERT_TRUE(std::holds_alternative<Grant>(result));
    sessions.push_back(std::get<Grant>(result).session_id);
    dir.lane_opened(sessions.back());
  }
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(99, reg.code, t0)), RelayRefusal::HostBusy);

  // A session whose lanes have all ended is over: a full host makes room
  // from it, and from it alone.
  dir.lane_opened(sessions[3]);
  dir.lane_closed(sessions[3]);
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(99, reg.code, t0)), RelayRefusal::HostBusy) << "one lane is still open";
  dir.lane_closed(sessions[3]);
  auto replaced = dir.connect(99, reg.code, t0);
  ASSERT_TRUE(std::holds_alternative<Grant>(replaced));
  EXPECT_FALSE(dir.route(103, sessions[3]));
  EXPECT_EQ(dir.route(104, sessions[4]), 1u) << "live sessions stay";
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(98, reg.code, t0)), RelayRefusal::HostBusy)
      << "a session that has not opened its lanes yet is kept";
  EXPECT_TRUE(std::holds_alternative<Grant>(dir.connect(98, reg.code, t0 + Directory::kUnusedSession + 1ms)))
      << "one that never did is given up in the end";
  dir.disconnected(1);
  EXPECT_EQ(std::get<RelayRefusal>(dir.connect(99, reg.code, t0)), RelayRefusal::UnknownCode)
      << "a host that can't keep its code frees it";
}

TEST(DirectoryCodes, RunningOutOfCodesRefusesTheRegistration) {
  base::SeededRandom random{5};
  Directory dir{random, 100000, 100009};
  std::set<std::uint32_t> codes;
  for (ConnId c = 1; c <= 10; ++c) {
    auto reg = dir.register_host(c, std::nullopt, true, false);
    ASSERT_TRUE(reg);
    codes.insert(reg->code);
  }
  EXPECT_EQ(codes.size(), 10u);
  EXPECT_FALSE(dir.register_host(11, std::nullopt, true, false)) << "every code is held";
  dir.disconnected(1);  // persistent: its code waits for it
  EXPECT_FALSE(dir.register_host(11, std::nullopt, false, false));
}

}  // namespace
}  // namespace quillet::tools::relay
