// The addresses a side offers for a direct path, in order of preference:
// where the relay server sees it, the local addresses of the routes towards
// the relay server and the public internet, then the addresses of its
// network interfaces, rotated from round to round when they don't all fit.
// Each carries the relay endpoint's port: the direct path shares its socket.
// Gathering sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/direct/addresses.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::direct {

using base::Result;

// One network interface as the operating system reports it.
struct NetworkInterface {
  std::string name;  // the friendly name
  std::vector<asio::ip::address> addresses;
  bool up = false;      // operational
  bool tunnel = false;  // PPP or a tunnel: offered after the others
  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// The machine's interfaces; the platform layer provides it.
class InterfaceEnumerator {
 public:
  virtual ~InterfaceEnumerator() = default;
  // Blocks; gathering calls it on a blocking worker.
  [[nodiscard]] virtual Result<std::vector<NetworkInterface>> interfaces() const = 0;
};

// The local IP address the system would send from towards `target`, if any
// usable one: asked of the routing table through a connected UDP socket,
// which sends nothing.
[[nodiscard]] std::optional<asio::ip::address> route_local_ip(const udp::endpoint& target);

// What gathering asks of the system. The two public targets of the route
// probe are fixed (a public DNS resolver's); nothing is ever sent to them.
struct CandidateSystem {
  std::shared_ptr<const InterfaceEnumerator> enumerator;
  base::Executor blocking;  // where the enumeration runs
  std::function<std::optional<asio::ip::address>(const udp::endpoint&)> route = route_local_ip;
  udp::endpoint probe_v4{asio::ip::make_address("1.1.1.1"), 53};
  udp::endpoint probe_v6{asio::ip::make_address("2606:4700:4700::1111"), 53};
};

// Appends interface addresses to `list` (with the port of `local`, the relay
// endpoint's address) until it holds 8: the first address of each
// interface, then the second of each and so on, ordinary interfaces before
// tunnels at each step. Loopback, unspecified, broadcast and multicast
// addresses stay out, and so do IPv6 ones for an IPv4 endpoint and
// link-local IPv6 ones. When more remain than fit, round r starts
// (r - 1) × free places further along, so successive rounds offer
// successive slices.
void add_interface_candidates(std::vector<udp::endpoint>& list, const udp::endpoint& local,
                              std::uint32_t round, std::span<const NetworkInterface> interfaces);

// The candidate list, at most 8 addresses, `observed` first. `local` is the
// relay endpoint's local address (nothing when it can't be read: then the
// list is `observed` alone) and `relay` the relay server's address.
[[nodiscard]] base::Awaitable<std::vector<udp::endpoint>> gather_candidates(udp::endpoint observed,
                                                                            std::optional<udp::endpoint> local,
                                                                            udp::endpoint relay, std::uint32_t round,
                                                                            CandidateSystem system);
[[nodiscard]] base::Awaitable<std::vector<udp::endpoint>> gather_candidates(udp::endpoint observed,
                                                                            const quic::Endpoint& endpoint,
                                                                            const quic::Connection& relay,
                                                                            std::uint32_t round,
                                                                            CandidateSystem system);

}  // namespace quillet::link::direct
