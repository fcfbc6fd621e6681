#include "tools/relay/handshake_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;

// First packets from addresses at times, and which go ahead unproven (the
// others are asked for a Retry). Networks: A, B, C, D, E; an IPv6 /64.
TEST(HandshakeGate, FirstPacketsGoAheadUnprovenWithinTheRateInAllAndPerNetwork) {
  const HandshakeLimits limits{{4, 2}, {2, 1}};
  struct Packet {
    const char* from;
    base::Duration at;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<bool> unproven;
  };
  const char *A = "192.0.2.1", *B = "192.0.2.2", *C = "192.0.2.3", *D = "192.0.2.4", *E = "192.0.2.5";
  const Case cases[] = {
      {"a network's burst, then its rate", {{A, 0s}, {A, 0s}, {A, 0s}, {A, 500ms}, {A, 1s}}, {1, 1, 0, 0, 1}},
      {"the whole's burst, over networks", {{A, 0s}, {B, 0s}, {C, 0s}, {D, 0s}, {E, 0s}}, {1, 1, 1, 1, 0}},
      {"the whole's rate", {{A, 0s}, {B, 0s}, {C, 0s}, {D, 0s}, {E, 499ms}, {E, 500ms}}, {1, 1, 1, 1, 0, 1}},
      {"a network past its rate takes nothing from the whole",
       {{A, 0s}, {A, 0s}, {A, 0s}, {A, 0s}, {A, 0s}, {B, 0s}, {C, 0s}},
       {1, 1, 0, 0, 0, 1, 1}},
      {"an IPv6 /64 is one network, IPv4 mapped or not",
       {{"2001:db8:1:2::1", 0s}, {"2001:db8:1:2:ff::9", 0s}, {"2001:db8:1:2::3", 0s}, {"::ffff:192.0.2.1", 0s},
        {A, 0s}, {A, 0s}},
       {1, 1, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TimePoint t0{};
    HandshakeGate gate(limits, t0);
    std::vector<bool> unproven;
    for (const auto& p : c.packets) unproven.push_back(gate.go_unproven(boost::asio::ip::make_address(p.from), t0 + p.at));
    EXPECT_EQ(unproven, c.unproven);
  }
}

// First packets forged from a new address each millisecond for a minute: the
// whole's rate is all that goes ahead, and the gate remembers no more
// networks than refill at once.
TEST(HandshakeGate, AFloodFromManyAddressesKeepsTheTableSmall) {
  const HandshakeLimits limits{{4, 2}, {2, 1}};
  const base::TimePoint t0{};
  HandshakeGate gate(limits, t0);
  std::size_t unproven = 0, most = 0;
  for (int i = 0; i < 60'000; ++i) {
    const auto now = t0 + std::chrono::milliseconds(i);
    const auto from = boost::asio::ip::make_address_v4(0x0A000000u + static_cast<std::uint32_t>(i));
    if (gate.go_unproven(from, now)) ++unproven;
    if (i % 1000 == 999) gate.forget_refilled(now);
    most = std::max(most, gate.networks());
  }
  EXPECT_LE(unproven, 4u + 2 * 60);
  EXPECT_GE(unproven, 2u * 60);
  // A network refills in 2 s and is forgotten on the next second's sweep.
  EXPECT_LE(most, 4u + 2 * 3);
}

}  // namespace
}  // namespace quillet::tools::relay
