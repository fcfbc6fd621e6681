/*
 * Lists the network interfaces with their addresses, their state and whether each is a tunnel.
 * list_interfaces first asks the kernel over netlink for the link types, then walks the entries of
 * getifaddrs and merges them into one record per interface. The two sources are joined by name,
 * and a name the link dump didn't hold counts as no tunnel. A failure of either source fails the
 * call, so a caller gets no half-filled list.
 */
#include "quillet/platform/linux/ifaces/interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace quillet::platform::ifaces {

namespace {

namespace ip = boost::asio::ip;
using base::Error;
using base::Result;

// Closes the socket on each way out of link_types. A negative descriptor is left alone, so the
// result of socket can be wrapped before it is checked; copying is off because two owners would
// close the same number twice.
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

// The link type of every interface, by name, from one RTM_GETLINK dump.
Result<std::map<std::string, unsigned short>> link_types() {
  // A netlink socket belongs to the network namespace of the thread that opens it, so the types
  // come from the same namespace as the getifaddrs entries they are matched with.
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::unexpected(Error::last_os("can't open a netlink socket"));
  // The kernel answers at once; the bound only guards against a stuck reply.
  const timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  // NLM_F_DUMP asks for all links instead of one. The answer may span several messages and reads,
  // which is why the loop below goes on until NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::unexpected(Error::last_os("can't ask netlink for the links"));

  std::map<std::string, unsigned short> types;
  // The alignment lets the headers be read in place. Static thread-local storage keeps 64 KiB off
  // the stack and gives each thread a buffer of its own.
  alignas(nlmsghdr) static thread_local std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) return std::unexpected(Error::last_os("can't read the netlink link list"));
    if (got == 0) return base::fail("the netlink link list ended early");
    // Signed, because NLMSG_NEXT subtracts the padded message length and may take the count below
    // zero at the last message; NLMSG_OK then ends the loop.
    auto left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      // The only successful way out: a dump that stops before this message ends in an error, not
      // in a short map.
      if (h->nlmsg_type == NLMSG_DONE) return types;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negative errno, so the sign is turned: -1 becomes 1, EPERM.
        return std::unexpected(Error::os(-e->error, "netlink refused the link list"));
      }
      if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      int attr_left = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type != IFLA_IFNAME) continue;
        const auto* name = static_cast<const char*>(RTA_DATA(a));
        // strnlen stops at the end of the attribute, so the name is read correctly with or without
        // a closing null.
        types[std::string(name, ::strnlen(name, RTA_PAYLOAD(a)))] = info->ifi_type;
      }
    }
  }
}

// Gives nothing for a null address or a family other than IPv4 and IPv6, such as the packet-level
// entries getifaddrs returns for links.
std::optional<ip::address> address_of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    // The scope id is kept because a link-local address means nothing without its interface.
    return ip::address_v6(bytes, in6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace

bool is_tunnel_link(unsigned short link_type) {
  switch (link_type) {
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:
      return true;
    default:
      return false;
  }
}

bool is_operational(unsigned int flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

Result<std::vector<NetworkInterface>> list_interfaces() {
  // Read before getifaddrs allocates its list, so a failure here leaves nothing to free.
  auto types = QUILLET_TRY(link_types());
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(Error::last_os("can't list the network interfaces"));
  std::map<std::string, NetworkInterface> by_name;
  for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    std::string name(ifa->ifa_name);
    // Cuts "eth0:1" to "eth0", which puts the label's address in the interface's record and lets
    // the link type be found.
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    NetworkInterface& nic = by_name[name];
    // An empty name marks a record that operator[] has just made, so the type is looked up once
    // per interface however many addresses it has.
    if (nic.name.empty()) {
      nic.name = name;
      auto type = types.find(name);
      nic.tunnel = type != types.end() && is_tunnel_link(type->second);
    }
    nic.up = is_operational(ifa->ifa_flags);
    // An entry without an IP address has still made its record above, so an interface with no
    // addresses is listed too.
    if (auto ip = address_of(ifa->ifa_addr)) nic.addresses.push_back(*ip);
  }
  ::freeifaddrs(head);
  std::vector<NetworkInterface> out;
  for (auto& [name, nic] : by_name) out.push_back(std::move(nic));
  return out;
}

}  // namespace quillet::platform::ifaces
