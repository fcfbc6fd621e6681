// How the relay's certificate is pinned: a fixed fingerprint, or the first
// certificate seen, remembered in a trust store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/link/quic/certificate.hpp"

namespace quillet::link::relay {

using Fingerprint = quic::Fingerprint;
// Remembers the fingerprint trusted for one server text; PinStore is the
// in-memory one.
using quic::PinStore;
using quic::TrustStore;

struct FixedPin {
  Fingerprint fingerprint;
};
struct TrustOnFirstUse {
  std::shared_ptr<TrustStore> store;
};
using ServerPin = std::variant<FixedPin, TrustOnFirstUse>;

// The relay as the configuration describes it; shared read-only.
struct RelayServer {
  std::string server;  // "host:port"
  std::string host_name;
  std::string os;
  ServerPin pin;
};

}  // namespace quillet::link::relay
