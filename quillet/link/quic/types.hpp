// Small shared types of the QUIC endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::link::quic {

using base::fail;
using base::Result;

// SHA-256 of a certificate's DER bytes.
using Fingerprint = std::array<std::uint8_t, 32>;

[[nodiscard]] Fingerprint sha256(std::span<const std::uint8_t> data);
// 64 lowercase hexadecimal digits.
[[nodiscard]] std::string fingerprint_hex(const Fingerprint& fp);

// Typed errors, found with `Error::find<T>()`.

// The peer reset a stream we read (RESET_STREAM) with this application code.
struct StreamReset {
  std::uint64_t code;
};
// The peer asked us to stop sending on a stream (STOP_SENDING).
struct StreamStopped {
  std::uint64_t code;
};
// The connection is gone; `by_peer` with the peer's code and reason when it
// closed it, `idle` when it timed out.
struct ConnectionLost {
  bool by_peer = false;
  bool idle = false;
  bool application = false;  // the code is an application code, not a transport one
  std::uint64_t code = 0;
  std::string reason;
};

}  // namespace quillet::link::quic
