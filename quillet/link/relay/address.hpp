// Turning the relay's "host:port" text into TLS name and connection order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quillet::link::relay {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// The TLS server name for a server text: its host part without brackets, or
// "quillet" when the host is an IP literal (a certificate pinned by
// fingerprint needs no name to match, and an address is not a valid name).
[[nodiscard]] std::string server_name(std::string_view server_text);

// Splits "host:port" / "[v6]:port"; nothing when there is no numeric port.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] std::optional<HostPort> split_host_port(std::string_view server_text);

// Drops repeats, then alternates families starting with the first address's,
// so that a broken family costs one stagger step, not all of them.
[[nodiscard]] std::vector<UdpEndpoint> interleave_addresses(const std::vector<UdpEndpoint>& addresses);

}  // namespace quillet::link::relay
