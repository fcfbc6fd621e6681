/*
 * Builds the list of our own addresses to offer for a direct path. The observed address comes
 * first, then the source addresses the system would use towards the relay and the two probe
 * targets, and last those of the network interfaces. Each step skips what the list already holds,
 * so the earlier source decides the position. When the interfaces have more than fits, the round
 * number picks the slice, so repeated rounds get through all of them.
 */
#include "quillet/link/direct/candidates.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::link::direct {

namespace {

const base::log::Target kLog{"quillet_link::direct"};
namespace log = base::log;

bool is_v4(const udp::endpoint& ep) { return plain_ip(ep.address()).is_v4(); }

// An IPv6 candidate carries neither flow information nor a scope.
udp::endpoint candidate(const asio::ip::address& ip, std::uint16_t port) {
  const asio::ip::address plain = plain_ip(ip);
  // Rebuilding the address from its bytes drops the scope id, so equal addresses compare equal
  // whichever source they came from.
  if (plain.is_v6()) return {asio::ip::address_v6(plain.to_v6().to_bytes()), port};
  return {plain, port};
}

bool contains(const std::vector<udp::endpoint>& list, const udp::endpoint& ep) {
  return std::find(list.begin(), list.end(), ep) != list.end();
}

// Interface addresses worth offering; stricter than a peer's offer, as our
// own loopback is of no use to the other side.
bool offerable(const asio::ip::address& ip, bool endpoint_v4) {
  if (ip.is_v6() && endpoint_v4) return false;
  return !ip.is_loopback() && unicast_reachable(ip);
}

// Closes the socket on every return path of route_local_ip. Copying is deleted, as two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Asks the kernel which source address it would use for the target, by connecting a UDP socket and
// reading its local name. No datagram is sent. Any failing step, such as a missing route, gives
// nullopt.
std::optional<asio::ip::address> route_local_ip(const udp::endpoint& target) {
  const bool v6 = target.address().is_v6();
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  const udp::endpoint any(v6 ? udp::v6() : udp::v4(), 0);
  if (::bind(fd.get(), any.data(), static_cast<socklen_t>(any.size())) != 0) return std::nullopt;
  // A UDP connect only picks the route and the source address.
  if (::connect(fd.get(), target.data(), static_cast<socklen_t>(target.size())) != 0) return std::nullopt;
  udp::endpoint local;
  // In and out: getsockname gets the room available and writes back the real length, which resize
  // then sets on the endpoint.
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd.get(), local.data(), &len) != 0) return std::nullopt;
  local.resize(len);
  const asio::ip::address ip = local.address();
  // The answer may still be of no use to a peer, such as an IPv6 link-local address.
  if (!unicast_reachable(ip)) return std::nullopt;
  return ip;
}

void add_interface_candidates(std::vector<udp::endpoint>& list, const udp::endpoint& local,
                              std::uint32_t round, std::span<const NetworkInterface> interfaces) {
  const bool endpoint_v4 = is_v4(local);
  // By (tunnel, name): ordinary interfaces first, then by the name's bytes.
  // An endpoint orders IPv4 before IPv6, then by address bytes and port.
  std::map<std::pair<bool, std::string>, std::set<udp::endpoint>> groups;
  for (const NetworkInterface& nic : interfaces) {
    if (!nic.up) continue;
    for (const asio::ip::address& raw : nic.addresses) {
      const asio::ip::address ip = plain_ip(raw);
      // The set sorts an interface's addresses and drops its repeats, so the order in which the
      // system lists them doesn't matter.
      if (offerable(ip, endpoint_v4)) groups[{nic.tunnel, nic.name}].insert(candidate(ip, local.port()));
    }
  }
  // The first address of every interface, then the second, and so on.
  using Record = std::tuple<std::size_t, bool, udp::endpoint>;
  std::vector<Record> records;
  for (const auto& [key, addresses] : groups) {
    std::size_t index = 0;
    for (const udp::endpoint& ep : addresses) records.emplace_back(index++, key.first, ep);
  }
  std::sort(records.begin(), records.end());
  std::vector<udp::endpoint> fresh;
  for (const auto& record : records) {
    const udp::endpoint& ep = std::get<2>(record);
    // Checks fresh too, as two interfaces can hold the same address.
    if (!contains(list, ep) && !contains(fresh, ep)) fresh.push_back(ep);
  }
  // Also keeps the subtraction below from wrapping around on a full list.
  if (list.size() >= kMaxAddresses || fresh.empty()) return;
  const std::size_t free = kMaxAddresses - list.size();
  const std::size_t n = fresh.size();
  if (n > free) {
    const std::uint64_t step = round > 0 ? round - 1 : 0;
    // Moves on by one full slice per round. With 10 addresses and 6 places, round 2 starts at
    // offset 6 and round 3 at 12 mod 10 = 2. The product is 64-bit, so a large round can't
    // overflow it.
    const auto by = static_cast<std::ptrdiff_t>((step * free) % n);
    std::rotate(fresh.begin(), fresh.begin() + by, fresh.end());
  }
  list.insert(list.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(std::min(free, n)));
}

base::Awaitable<std::vector<udp::endpoint>> gather_candidates(udp::endpoint observed,
                                                              std::optional<udp::endpoint> local,
                                                              udp::endpoint relay, std::uint32_t round,
                                                              CandidateSystem system) {
  std::vector<udp::endpoint> list{plain(observed)};
  if (!local) co_return list;
  const bool endpoint_v4 = is_v4(*local);
  for (const udp::endpoint& target : {plain(relay), system.probe_v4, system.probe_v6}) {
    if (target.address().is_v6() && endpoint_v4) continue;
    const std::optional<asio::ip::address> ip = system.route(target);
    if (!ip) continue;
    // The route gives only the address. The port is that of the real endpoint, as the probing
    // socket had a port of its own.
    const udp::endpoint ep = candidate(*ip, local->port());
    if (!contains(list, ep)) list.push_back(ep);
  }
  if (list.size() > kMaxAddresses) list.resize(kMaxAddresses);

  auto enumerator = system.enumerator;
  // Holds its own copy of the enumerator, so the work on the blocking executor doesn't reach into
  // this coroutine's variables.
  auto enumerate = [enumerator]() -> Result<std::vector<NetworkInterface>> {
    if (!enumerator) return base::fail("no interface enumerator");
    return enumerator->interfaces();
  };
  auto enumerated = co_await base::run_blocking(system.blocking, std::move(enumerate));
  // Not fatal: the addresses found so far are still worth offering.
  if (!enumerated) {
    QLOG_DEBUG_F(kLog, (log::Fields{log::field("e", enumerated.error().chain_text())}),
                 "couldn't enumerate network interfaces for the direct path");
    co_return list;
  }
  add_interface_candidates(list, *local, round, *enumerated);
  co_return list;
}

base::Awaitable<std::vector<udp::endpoint>> gather_candidates(udp::endpoint observed, const quic::Endpoint& endpoint,
                                                              const quic::Connection& relay, std::uint32_t round,
                                                              CandidateSystem system) {
  // Reads the addresses up front and passes them on by value, so the gathering itself uses neither
  // the endpoint nor the connection.
  auto local = endpoint.local_endpoint();
  std::optional<udp::endpoint> at = local ? std::optional(*local) : std::nullopt;
  udp::endpoint server = relay.remote_address();
  co_return co_await gather_candidates(observed, at, server, round, std::move(system));
}

}  // namespace quillet::link::direct
