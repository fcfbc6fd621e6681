// Addresses for the relay's tests: the networks of one prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/relay/directory.hpp"

namespace quillet::tools::relay::testing {

// Network `n` (from 0) of the prefix of `from`: the last byte of an IPv4
// address, the fourth group of an IPv6 one.
inline Address network_in(const Address& from, std::size_t n) {
  if (from.is_v4()) {
    auto bytes = from.to_v4().to_bytes();
    bytes[3] = static_cast<std::uint8_t>(n % 254 + 1);
    return boost::asio::ip::make_address_v4(bytes);
  }
  auto bytes = from.to_v6().to_bytes();
  bytes[6] = static_cast<std::uint8_t>(n >> 8);
  bytes[7] = static_cast<std::uint8_t>(n);
  return boost::asio::ip::make_address_v6(bytes);
}

}  // namespace quillet::tools::relay::testing
