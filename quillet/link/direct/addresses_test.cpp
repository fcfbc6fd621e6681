// Which addresses a direct path contacts and offers: the peer filter, the
// interface candidates and the whole gathering, over fakes of the system.
#include "quillet/link/direct/addresses.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/direct/candidates.hpp"

namespace quillet::link::direct {
namespace {

// make_address throws on malformed text, so a mistyped literal fails the test at once.
udp::endpoint ep(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// Compares as text, so that a failure prints readable addresses; IPv6 ones appear in brackets
// before the port.
std::vector<std::string> texts(const std::vector<udp::endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(quic::endpoint_text(e));
  return out;
}

using Texts = std::vector<std::string>;

// Each row gives an offer, the local address that decides whether IPv6 is kept, and the expected
// rest in offer order.
TEST(UsablePeerAddresses, MapsDropsCutsAndRemovesRepeats) {
  const auto v4_local = ep("0.0.0.0", 5000), v6_local = ep("::", 5000);
  struct Case {
    const char* what;
    std::vector<udp::endpoint> offered;
    udp::endpoint local;
    Texts kept;
  };
  std::vector<udp::endpoint> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(ep(fmt::format("198.51.100.{}", i).c_str(), 4000));
  Texts first_eight;
  for (int i = 1; i <= 8; ++i) first_eight.push_back(fmt::format("198.51.100.{}:4000", i));
  const Case cases[] = {
      {"ten public: the first eight", ten, v4_local, first_eight},
      {"mapped then plain: one", {ep("::ffff:198.51.100.7", 5000), ep("198.51.100.7", 5000)}, v4_local,
       {"198.51.100.7:5000"}},
      {"IPv6 left out for an IPv4 endpoint",
       {ep("2001:db8::1", 1), ep("203.0.113.1", 1), ep("::ffff:203.0.113.2", 1)}, v4_local,
       {"203.0.113.1:1", "203.0.113.2:1"}},
      {"IPv6 kept for a dual-stack endpoint", {ep("2001:db8::1", 1), ep("203.0.113.1", 1)}, v6_local,
       {"[2001:db8::1]:1", "203.0.113.1:1"}},
      {"unusable ones dropped",
       {ep("203.0.113.1", 0), ep("0.0.0.0", 1), ep("255.255.255.255", 1), ep("224.0.0.1", 1),
        ep("239.1.2.3", 1), ep("::", 1), ep("ff02::1", 1), ep("fe80::1", 1), ep("2001:db8::2", 1)},
       v6_local, {"[2001:db8::2]:1"}},
      {"loopback, private and IPv4 link-local kept",
       {ep("127.0.0.1", 1), ep("10.0.0.1", 1), ep("192.168.1.1", 1), ep("169.254.3.4", 1), ep("::1", 1)},
       v6_local, {"127.0.0.1:1", "10.0.0.1:1", "192.168.1.1:1", "169.254.3.4:1", "[::1]:1"}},
      {"only consecutive repeats go",
       {ep("10.0.0.1", 1), ep("10.0.0.1", 1), ep("10.0.0.2", 1), ep("10.0.0.1", 1)}, v4_local,
       {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.1:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(usable_peer_addresses(c.offered, c.local)), c.kept) << c.what;

  // The cut at 8 comes before repeats are removed.
  std::vector<udp::endpoint> repeats(9, ep("10.0.0.1", 1));
  repeats.push_back(ep("10.0.0.2", 1));
  EXPECT_EQ(texts(usable_peer_addresses(repeats, v4_local)), Texts{"10.0.0.1:1"});
  // Without a readable local address nothing is contacted.
  EXPECT_TRUE(usable_peer_addresses(ten, std::nullopt).empty());
}

// Up and not a tunnel unless stated, so a row spells out only what it tests.
NetworkInterface nic(std::string name, std::vector<const char*> ips, bool up = true, bool tunnel = false) {
  NetworkInterface n{std::move(name), {}, up, tunnel};
  for (const char* ip : ips) n.addresses.push_back(asio::ip::make_address(ip));
  return n;
}

// Every row runs with round 1, which rotates nothing, so the results show the plain order. New
// candidates carry port 7000, the local one, whereas entries already in the list keep their own.
TEST(InterfaceCandidates, OrderFilterAndDuplicates) {
  const auto v4_local = ep("0.0.0.0", 7000), v6_local = ep("::", 7000);
  struct Case {
    const char* what;
    std::vector<udp::endpoint> list;
    udp::endpoint local;
    std::vector<NetworkInterface> nics;
    Texts result;
  };
  const Case cases[] = {
      {"first of each, then the lower of the seconds",
       {ep("203.0.113.9", 1), ep("198.51.100.1", 1), ep("198.51.100.2", 1), ep("198.51.100.3", 1),
        ep("198.51.100.4", 1)},
       v4_local,
       {nic("eth1", {"10.1.0.9", "10.1.0.2"}), nic("eth0", {"10.0.0.5", "10.0.0.7"})},
       {"203.0.113.9:1", "198.51.100.1:1", "198.51.100.2:1", "198.51.100.3:1", "198.51.100.4:1",
        "10.0.0.5:7000", "10.1.0.2:7000", "10.0.0.7:7000"}},
      {"down interfaces and loopback out, IPv4 link-local in",
       {},
       v6_local,
       {nic("lo", {"127.0.0.1", "::1"}), nic("eth0", {"192.168.1.4"}, false),
        nic("eth1", {"169.254.7.7", "127.0.1.1", "fe80::1", "2001:db8::5", "::ffff:10.9.9.9"})},
       {"10.9.9.9:7000", "169.254.7.7:7000", "[2001:db8::5]:7000"}},
      {"IPv6 out for an IPv4 endpoint", {}, v4_local, {nic("eth0", {"2001:db8::5", "10.0.0.1"})},
       {"10.0.0.1:7000"}},
      {"tunnels after ordinary interfaces at each step",
       {},
       v4_local,
       {nic("a-vpn", {"10.8.0.1", "10.8.0.2"}, true, true), nic("z-eth", {"192.168.0.2", "192.168.0.3"})},
       {"192.168.0.2:7000", "10.8.0.1:7000", "192.168.0.3:7000", "10.8.0.2:7000"}},
      {"already offered or on two interfaces: once",
       {ep("10.0.0.1", 7000)},
       v4_local,
       {nic("eth0", {"10.0.0.1", "10.0.0.2"}), nic("eth1", {"10.0.0.2", "10.0.0.3"})},
       {"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000"}},
      {"a full list takes nothing",
       std::vector<udp::endpoint>(8, ep("203.0.113.1", 1)),
       v4_local,
       {nic("eth0", {"10.0.0.1"})},
       Texts(8, "203.0.113.1:1")},
  };
  for (const Case& c : cases) {
    // A copy, because the call appends to the list it is given and the row is const.
    auto list = c.list;
    add_interface_candidates(list, c.local, 1, c.nics);
    EXPECT_EQ(texts(list), c.result) << c.what;
  }
}

// Ten fresh records and six places: each round offers the next slice.
TEST(InterfaceCandidates, RoundsRotateThroughWhatDoesNotFit) {
  std::vector<NetworkInterface> nics;
  for (int i = 0; i < 10; ++i) nics.push_back(nic(fmt::format("eth{}", i), {}));
  for (int i = 0; i < 10; ++i) nics[i].addresses.push_back(asio::ip::make_address(fmt::format("10.0.0.{}", i + 1)));
  const std::vector<udp::endpoint> start{ep("203.0.113.1", 1), ep("203.0.113.2", 1)};
  auto round = [&](std::uint32_t r) {
    auto list = start;
    add_interface_candidates(list, ep("0.0.0.0", 9), r, nics);
    std::vector<int> picked;
    for (std::size_t i = 2; i < list.size(); ++i) picked.push_back(list[i].address().to_v4().to_bytes()[3]);
    return picked;
  };
  // Rounds 0 and 1 both start at the front.
  EXPECT_EQ(round(0), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(round(1), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // One step of six places: the list starts at its seventh address and wraps round to 1 and 2
  // after 10.
  EXPECT_EQ(round(2), (std::vector<int>{7, 8, 9, 10, 1, 2}));
  // Two steps are 12 places, and 12 mod 10 = 2, so this round starts at the third address.
  EXPECT_EQ(round(3), (std::vector<int>{3, 4, 5, 6, 7, 8}));
}

// Returns the same stored result on every call, a list or an error, so the failure path can be
// tested without touching the system.
class FakeInterfaces final : public InterfaceEnumerator {
 public:
  explicit FakeInterfaces(Result<std::vector<NetworkInterface>> r) : result_(std::move(r)) {}
  Result<std::vector<NetworkInterface>> interfaces() const override { return result_; }

 private:
  Result<std::vector<NetworkInterface>> result_;
};

// Gathering over fakes: route answers by target, interfaces as given.
struct Gather {
  // The enumeration runs on this one thread, apart from the io_context that drives the coroutine.
  asio::thread_pool blocking{1};
  // Targets in the order they were asked for. Nothing clears it between runs, so a test that
  // checks for no probes must do so before its next run.
  std::vector<udp::endpoint> probed;
  std::map<std::string, std::string> routes;  // target → local IP

  std::vector<udp::endpoint> run(udp::endpoint observed, std::optional<udp::endpoint> local, udp::endpoint relay,
                                 Result<std::vector<NetworkInterface>> nics) {
    CandidateSystem sys;
    sys.enumerator = std::make_shared<FakeInterfaces>(std::move(nics));
    sys.blocking = blocking.get_executor();
    // Both probe targets are from ranges reserved for documentation. The fake route only looks up
    // their text, so no socket is opened.
    sys.probe_v4 = ep("192.0.2.53", 53);
    sys.probe_v6 = ep("2001:db8::53", 53);
    sys.route = [this](const udp::endpoint& target) -> std::optional<asio::ip::address> {
      // Recorded before the lookup, so a target without a route shows up here as well.
      probed.push_back(target);
      auto it = routes.find(quic::endpoint_text(target));
      if (it == routes.end()) return std::nullopt;
      return asio::ip::make_address(it->second);
    };
    asio::io_context io;
    auto f = asio::co_spawn(io, gather_candidates(observed, local, relay, 1, std::move(sys)), asio::use_future);
    // Must come before get: the coroutine advances only while the context runs, and waiting on the
    // future first would block for good.
    io.run();
    return f.get();
  }
};

TEST(GatherCandidates, ObservedFirstThenRoutesThenInterfaces) {
  Gather g;
  g.routes = {{"203.0.113.50:4433", "10.0.0.2"}, {"192.0.2.53:53", "10.0.0.2"}, {"[2001:db8::53]:53", "2001:db8::2"}};
  const auto got = g.run(ep("::ffff:203.0.113.5", 40000), ep("::", 6000), ep("::ffff:203.0.113.50", 4433),
                         std::vector{nic("eth0", {"10.0.0.2", "10.0.0.3", "2001:db8::2"})});
  EXPECT_EQ(texts(got), (Texts{"203.0.113.5:40000", "10.0.0.2:6000", "[2001:db8::2]:6000", "10.0.0.3:6000"}));
  EXPECT_EQ(texts(g.probed), (Texts{"203.0.113.50:4433", "192.0.2.53:53", "[2001:db8::53]:53"}))
      << "the relay's mapped address probed as IPv4";
}

TEST(GatherCandidates, IPv4EndpointMakesNoIPv6Probe) {
  Gather g;
  // The relay has no route here: it is still probed, but adds no candidate.
  g.routes = {{"192.0.2.53:53", "10.0.0.2"}};
  const auto got = g.run(ep("203.0.113.5", 40000), ep("0.0.0.0", 6000), ep("203.0.113.50", 4433),
                         std::vector{nic("eth0", {"2001:db8::2", "10.0.0.2"})});
  EXPECT_EQ(texts(got), (Texts{"203.0.113.5:40000", "10.0.0.2:6000"}));
  EXPECT_EQ(texts(g.probed), (Texts{"203.0.113.50:4433", "192.0.2.53:53"}));
}

TEST(GatherCandidates, UnreadableLocalAddressOrInterfacesLeaveWhatIsKnown) {
  Gather g;
  g.routes = {{"192.0.2.53:53", "10.0.0.2"}};
  EXPECT_EQ(texts(g.run(ep("::ffff:203.0.113.5", 1), std::nullopt, ep("203.0.113.50", 4433),
                        std::vector{nic("eth0", {"10.0.0.3"})})),
            Texts{"203.0.113.5:1"});
  EXPECT_TRUE(g.probed.empty()) << "no probe without a local address";

  // The message is logged at debug level, so the capture has to enable it and exist before the
  // run.
  base::testing::LogCapture log("quillet_link::direct=debug");
  // A failed enumeration costs only the interface candidates: the observed address and the one
  // found by route stay.
  EXPECT_EQ(texts(g.run(ep("203.0.113.5", 1), ep("0.0.0.0", 6000), ep("203.0.113.50", 4433),
                        base::fail("netlink said no"))),
            (Texts{"203.0.113.5:1", "10.0.0.2:6000"}));
  const auto lines = log.lines_with("couldn't enumerate network interfaces for the direct path");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("netlink said no"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quillet::link::direct
