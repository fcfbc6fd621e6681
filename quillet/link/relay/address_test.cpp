/*
 * Tables of inputs and expected results for the server text helpers and address ordering, followed
 * by a scripted run of the reconnect back-off. The back-off steps share one object, so their order
 * matters: each expectation depends on the state the calls before it left.
 */
#include "quillet/link/relay/address.hpp"

#include <gtest/gtest.h>

#include "quillet/link/relay/backoff.hpp"

namespace quillet::link::relay {
namespace {

using namespace std::chrono_literals;

UdpEndpoint ep(const char* ip, unsigned short port = 4433) {
  return UdpEndpoint(boost::asio::ip::make_address(ip), port);
}

TEST(ServerText, NameAndSplit) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"relay.example.net:4433", "relay.example.net", true},
      {"[2001:db8::1]:4433", "quillet", true},
      {"192.0.2.7:4433", "quillet", true},
      {"relay.example.net", "relay.example.net", false},  // no port: can't resolve
      {"2001:db8::1:4433", "quillet", false},             // an IPv6 literal without brackets
  };
  for (auto [text, name, splits] : cases) {
    EXPECT_EQ(server_name(text), name) << text;
    EXPECT_EQ(split_host_port(text).has_value(), splits) << text;
  }
  EXPECT_EQ(split_host_port("[2001:db8::1]:4433")->host, "2001:db8::1");
}

TEST(ServerText, InterleavesFamiliesAndDropsRepeats) {
  auto a1 = ep("192.0.2.1"), a2 = ep("192.0.2.2"), a3 = ep("192.0.2.3");
  auto b1 = ep("2001:db8::1"), b2 = ep("2001:db8::2");
  // The repeated a1 is dropped first; then the families alternate, and a3 comes last because the
  // other family has run out.
  EXPECT_EQ(interleave_addresses({a1, a1, b1, a2, b2, a3}), (std::vector{a1, b1, a2, b2, a3}));
  EXPECT_EQ(interleave_addresses({b1, a1, a2, b2}), (std::vector{b1, a1, b2, a2}));
  EXPECT_TRUE(interleave_addresses({}).empty());
}

TEST(ServerLinkBackoff, DoublesToTenSecondsAndRestartsAfterALongCycle) {
  base::SeededRandom random(1);
  ServerLinkBackoff b;
  std::vector<base::Duration> bases;
  for (int i = 0; i < 7; ++i) {
    auto wait = b.next(1s, false, random);
    base::Duration expected[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
    EXPECT_GE(wait, expected[i]);
    // Random extra adds at most a quarter of the base, so the first wait lies between 500ms and
    // 625ms.
    EXPECT_LE(wait, expected[i] + expected[i] / 4) << i;
  }
  EXPECT_EQ(b.next(1s, true, random), 60s);
  EXPECT_EQ(b.current(), 10s) << "an incompatible server leaves the back-off as it was";
  // 21s counts as a long cycle, so the base drops from 10s to 500ms, and the doubled 1s is stored
  // for the next call.
  auto after_long = b.next(21s, false, random);
  EXPECT_GE(after_long, 500ms);
  EXPECT_LE(after_long, 625ms);
  EXPECT_EQ(b.current(), 1s);
  // A clock that went backwards counts as a short cycle.
  EXPECT_GE(b.next(-5s, false, random), 1s);
}

}  // namespace
}  // namespace quillet::link::relay
