// The enumerator in a network namespace the test makes: veth pairs (some
// kernels lack dummy links) and a tun device held open.
#include "quillet/platform/linux/ifaces/interfaces.hpp"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/base/testing/net_namespace.hpp"

namespace quillet::platform::ifaces {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The three flag checks show that neither IFF_UP nor IFF_RUNNING is enough alone.
TEST(LinkKinds, TunnelsAndOperationalState) {
  for (unsigned short t : {ARPHRD_PPP, ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT, ARPHRD_IPGRE, ARPHRD_IP6GRE,
                           ARPHRD_NONE})
    EXPECT_TRUE(is_tunnel_link(t)) << t;
  for (unsigned short t : {ARPHRD_ETHER, ARPHRD_LOOPBACK, ARPHRD_IEEE80211})
    EXPECT_FALSE(is_tunnel_link(t)) << t;
  EXPECT_TRUE(is_operational(IFF_UP | IFF_RUNNING | IFF_BROADCAST));
  EXPECT_FALSE(is_operational(IFF_UP));
  EXPECT_FALSE(is_operational(IFF_RUNNING));
}

// The pointer goes into `list` and is good only until that vector changes; null means no such
// interface.
const NetworkInterface* find(const std::vector<NetworkInterface>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& n) { return n.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// Compares parsed addresses, so the spelling of an IPv6 address doesn't matter.
bool has(const NetworkInterface& nic, const char* ip) {
  const auto want = ip::make_address(ip);
  return std::find(nic.addresses.begin(), nic.addresses.end(), want) != nic.addresses.end();
}

// Brings up one veth pair and a tun device, leaves a second pair down, waits for the carriers and
// then compares the whole list.
TEST(LinuxInterfaces, NamesAddressesStateAndTunnelsInANamespace) {
  base::testing::NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << "can't make a network namespace";
  // qd0 gets an address but is never set up, which shows that addresses are listed whatever the
  // state. nodad skips duplicate address detection, so the IPv6 address is ready at once.
  ASSERT_EQ(ns.sh("ip link add qa0 type veth peer name qa1 && ip link add qd0 type veth peer name qd1"
                  " && ip addr add 10.77.0.1/24 dev qa0 && ip addr add 10.77.9.9/24 dev qa0 label qa0:x"
                  " && ip addr add fd77::1/64 dev qa0 nodad && ip addr add 10.77.1.1/24 dev qd0"
                  " && ip link set qa0 up && ip link set qa1 up"),
            0);
  // Opened through ns.run so that the device is made in the test's namespace. It isn't made
  // persistent and so lasts only while its descriptor is open; the descriptor is returned and
  // closed after the last listing.
  const int tun = ns.run([] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The zeroed ifreq and the limit of IFNAMSIZ - 1 together keep the name null-terminated.
    std::strncpy(ifr.ifr_name, "qt0", IFNAMSIZ - 1);
    if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_GE(tun, 0) << "can't make a tun device";
  ASSERT_EQ(ns.sh("ip addr add 10.78.0.1/24 dev qt0 && ip link set qt0 up"), 0);

  // The kernel reports a new carrier a moment after the link goes up.
  std::vector<NetworkInterface> list;
  // When the time runs out the loop keeps its last list and leaves, so the checks below name the
  // interface that is wrong instead of the test hanging.
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // list_interfaces reads the calling thread's namespace, so it has to run inside the test's.
    auto got = ns.run([] { return list_interfaces(); });
    ASSERT_TRUE(got) << got.error().chain_text();
    list = std::move(*got);
    const auto* a = find(list, "qa0");
    const auto* t = find(list, "qt0");
    if ((a && a->up && t && t->up) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  ::close(tun);

  struct Expect {
    const char* name;
    bool up;
    bool tunnel;
    std::vector<const char*> addresses;
  };
  // lo is there because a new network namespace starts with a loopback device, which is down until
  // someone sets it up.
  const Expect expected[] = {
      {"qa0", true, false, {"10.77.0.1", "10.77.9.9", "fd77::1"}},
      {"qa1", true, false, {}},
      {"qd0", false, false, {"10.77.1.1"}},
      {"qd1", false, false, {}},
      {"qt0", true, true, {"10.78.0.1"}},
      {"lo", false, false, {}},
  };
  // The exact count catches links of the host and a separate entry for the label qa0:x.
  ASSERT_EQ(list.size(), std::size(expected)) << "only the namespace's own links";
  for (const Expect& e : expected) {
    const NetworkInterface* nic = find(list, e.name);
    ASSERT_NE(nic, nullptr) << e.name;
    EXPECT_EQ(nic->up, e.up) << e.name;
    EXPECT_EQ(nic->tunnel, e.tunnel) << e.name;
    // Checks only that the listed addresses are present. Others pass, such as the link-local IPv6
    // address the kernel may give a link that is up.
    for (const char* ip : e.addresses) EXPECT_TRUE(has(*nic, ip)) << e.name << " " << ip;
  }
  EXPECT_FALSE(find(list, "qa0:x")) << "a label's address belongs to its interface";
}

}  // namespace
}  // namespace quillet::platform::ifaces
