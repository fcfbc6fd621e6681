// From a finished Noise handshake to the session's keys.
//
// Both peers call finish_handshake and derive_lane_keys in the same order;
// each sending key on one side is then the matching receiving key on the
// other. Every key is HKDF-SHA256 over the handshake hash (salt) and one of
// the two Split() keys (input), told apart by a fixed info label.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"
#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/primitives.hpp"
#include "quillet/link/crypto/seal.hpp"

namespace quillet::link::crypto {

// Host is the Noise responder, Controller the initiator.
enum class HandshakeSide : std::uint32_t { Host = 0, Controller = 1 };

// Lives only between finish_handshake and derive_lane_keys.
struct SessionSecrets {
  std::string safety_code;  // "123-456"
  HandshakeSide side = HandshakeSide::Host;
  Key32 k1;  // initiator to responder
  Key32 k2;  // responder to initiator
  std::array<std::uint8_t, 32> handshake_hash{};
  PublicKey remote_static{};
};

// The cipher state of one lane or datagram channel.
struct ChannelKeys {
  SealState seal;
  OpenState open;
};

struct SessionKeys {
  ChannelKeys control;
  ChannelKeys bulk;
  std::array<ChannelKeys, 4> video;
  ChannelKeys audio;
  ChannelKeys control_datagrams;
  Key32 files_own;   // from this peer's sending split key
  Key32 files_peer;  // from the peer's sending split key
  PublicKey remote_static{};
  std::string safety_code;
};

// Takes the result of a completed handshake (the caller checks completion).
// Errors: "the peer has no static key", "bad static key", "unexpected
// handshake hash length".
[[nodiscard]] base::Result<SessionSecrets> finish_handshake(const NoiseHandshake& handshake, HandshakeSide side);

// The safety code of a handshake hash: six digits as "ddd-ddd".
[[nodiscard]] std::string safety_code(std::span<const std::uint8_t, 32> handshake_hash);
// The display form of a code below 1,000,000: 42 is "000-042".
[[nodiscard]] std::string format_safety_code(std::uint32_t code);

// One lane key: `sending` picks this peer's sending split key, otherwise its
// receiving one; `info` is the label.
[[nodiscard]] AesGcmKey derive_lane_key(const SessionSecrets& secrets, bool sending,
                                        std::span<const std::uint8_t> info);

// Every key of the session; the secrets are wiped when consumed.
[[nodiscard]] SessionKeys derive_lane_keys(SessionSecrets&& secrets);

// The raw 32 bytes of a file fetch's key (for the AES key use derive_fetch_key).
[[nodiscard]] Key32 fetch_key_bytes(const Key32& base, std::uint32_t fetch);
// The key that seals the data of file fetch number `fetch`, from a files
// secret. The server of a fetch seals with the key from its `files_own`, the
// asker opens with the one from its `files_peer` (the same key). Counters of a
// fetch key start at 0, so a fetch number must never be served twice in one
// session: two streams under one key would reuse nonces. The serving side
// refuses a fetch number it has already used.
[[nodiscard]] AesGcmKey derive_fetch_key(const Key32& base, std::uint32_t fetch);

}  // namespace quillet::link::crypto
