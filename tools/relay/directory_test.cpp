#include "tools/relay/directory.hpp"

#include <gtest/gtest.h>

namespace quillet::tools::relay {
namespace {

class DirectoryTest : public ::testing::Test {
 protected:
  base::SeededRandom random{11};
  Directory dir{random};
};

TEST_F(DirectoryTest, CodesAreSixDigitsAndProvenCodesAreKept) {
  auto first = dir.register_host(1, std::nullopt, true, false);
  EXPECT_GE(first.code, 100000u);
  EXPECT_LE(first.code, 999999u);
  dir.disconnected(1);
  // The host returns on a new connection with its credentials.
  auto again = dir.register_host(2, first, true, false);
  EXPECT_EQ(again.code, first.code);
  EXPECT_EQ(again.secret, first.secret);
  // Someone else claiming the code without its secret gets another one.
  auto forged = first;
  forged.secret[0] ^= 1;
  EXPECT_NE(dir.register_host(3, forged, true, false).code, first.code);
  // Rekeying while registering changes only the secret.
  auto rekeyed = dir.register_host(2, first, true, true);
  EXPECT_EQ(rekeyed.code, first.code);
  EXPECT_NE(rekeyed.secret, first.secret);
}

TEST_F(DirectoryTest, RekeyNeedsTheCurrentSecret) {
  auto reg = dir.register_host(1, std::nullopt, true, false);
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
  auto reg = dir.register_host(1, std::nullopt, true, false);
  EXPECT_EQ(std::get<Refusal>(dir.connect(9, reg.code == 999999 ? 100000 : reg.code + 1)), Refusal::unknown_code);
  auto result = dir.connect(9, reg.code);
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
  EXPECT_EQ(std::get<Refusal>(dir.connect(9, reg.code)), Refusal::host_offline);
  dir.register_host(4, reg, true, false);
  EXPECT_EQ(dir.take_waiting(reg.code), std::vector<ConnId>{9});
  EXPECT_TRUE(dir.take_waiting(reg.code).empty());
}

TEST_F(DirectoryTest, BusyHostAndFreedCodes) {
  auto reg = dir.register_host(1, std::nullopt, false, false);
  for (std::size_t i = 0; i < Directory::kMaxSessionsPerHost; ++i) {
    EXPECT_TRUE(std::holds_alternative<Grant>(dir.connect(100 + i, reg.code)));
  }
  EXPECT_EQ(std::get<Refusal>(dir.connect(99, reg.code)), Refusal::host_busy);
  dir.disconnected(1);
  EXPECT_EQ(std::get<Refusal>(dir.connect(99, reg.code)), Refusal::unknown_code)
      << "a host that can't keep its code frees it";
}

}  // namespace
}  // namespace quillet::tools::relay
