/*
 * Turns server text into a TLS name or a host and port, and orders resolved addresses for
 * connecting. Both text functions cut at the last colon, but server_name accepts text that
 * split_host_port refuses, such as a name without a port.
 */
#include "quillet/link/relay/address.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace quillet::link::relay {

std::string server_name(std::string_view text) {
  auto colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Parsing serves as the test for an IP literal: "[2001:db8::1]:4433" is cut to "2001:db8::1",
  // parses, and gives the fixed name.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return "quillet";
  return std::string(host);
}

std::optional<HostPort> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    // The host starts with one bracket and ends with the other, so it has at least two characters
    // and the subtraction can't wrap. "[]" becomes empty and is refused below.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  }
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::vector<UdpEndpoint> interleave_addresses(const std::vector<UdpEndpoint>& addresses) {
  std::vector<UdpEndpoint> unique;
  for (const auto& a : addresses) {
    // udp::endpoint equality compares family, address (with scope id), port;
    // flow information is never set by the resolver.
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(a);
  }
  if (unique.empty()) return unique;
  const auto first_family = unique.front().protocol();
  std::vector<UdpEndpoint> same, other;
  for (const auto& a : unique) (a.protocol() == first_family ? same : other).push_back(a);
  std::vector<UdpEndpoint> out;
  out.reserve(unique.size());
  // Runs to the longer list's length, so its surplus follows in order: three of one family and one
  // of the other give same, other, same, same.
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace quillet::link::relay
