// The machine's network interfaces, as the direct path offers their
// addresses: names and addresses from getifaddrs, the link type from a
// netlink link dump (sysfs would show the namespace it was mounted in, not
// ours).
#pragma once

#include <vector>

#include "quillet/base/error.hpp"
#include "quillet/link/direct/candidates.hpp"

namespace quillet::platform::ifaces {

using link::direct::NetworkInterface;

// PPP or a tunnel: IP-in-IP, IPv6 tunnels, SIT, GRE, and tun devices, which
// carry no link-layer type at all.
[[nodiscard]] bool is_tunnel_link(unsigned short link_type);
// Up and running: administratively up with its carrier (or a state the
// driver doesn't report).
[[nodiscard]] bool is_operational(unsigned int flags);

// The interfaces of the calling thread's network namespace, by name; an
// address label's ("eth0:1") addresses count as its interface's.
[[nodiscard]] base::Result<std::vector<NetworkInterface>> list_interfaces();

class LinuxInterfaces final : public link::direct::InterfaceEnumerator {
 public:
  [[nodiscard]] base::Result<std::vector<NetworkInterface>> interfaces() const override {
    return list_interfaces();
  }
};

}  // namespace quillet::platform::ifaces
