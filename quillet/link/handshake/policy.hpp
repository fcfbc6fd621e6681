// What the host's side of the handshake asks of the host around it: its
// identity, whether pairing is open, and who was admitted before. The host
// program adapts its pairing store to this; tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quillet/link/crypto/primitives.hpp"

namespace quillet::link::handshake {

// A static X25519 key pair. The public half is optional: given, it saves one
// scalar multiplication per handshake.
struct StaticKey {
  crypto::Key32 secret;
  std::optional<crypto::PublicKey> public_key;
};

// One controller's chance to pair, taken when its init asks to pair. Dropped
// without a successful commit, it counts as a failed attempt.
class PairingOffer {
 public:
  virtual ~PairingOffer() = default;
  // The pairing code's text as it was when the offer was made.
  [[nodiscard]] virtual std::span<const std::uint8_t> code() const = 0;
  // Remembers the controller as paired. False when pairing was revoked (a new
  // code, the paired list cleared, pairing locked) since the offer was made.
  [[nodiscard]] virtual bool commit(std::span<const std::uint8_t, 32> controller_key, std::string_view name) = 0;
};

class HostPolicy {
 public:
  virtual ~HostPolicy() = default;
  // A copy of the host's identity key; the handshake wipes it when it ends.
  [[nodiscard]] virtual StaticKey host_static_key() const = 0;
  // None while pairing is off (locked, or closed by failed guesses).
  [[nodiscard]] virtual std::unique_ptr<PairingOffer> pairing_offer() = 0;
  // Whether a controller with this static key paired earlier.
  [[nodiscard]] virtual bool is_admitted(std::span<const std::uint8_t, 32> controller_key) const = 0;
  // The control code the host is registered under now: part of the pairing
  // password, so a code typed for another host never matches.
  [[nodiscard]] virtual std::uint32_t host_control_code() const = 0;
};

}  // namespace quillet::link::handshake
