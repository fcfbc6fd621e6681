// SPAKE2 over the Ed25519 group, asymmetric form (sides A and B).
//
// Messages are 33 bytes: the side byte ('A' or 'B') and the blinded group
// element. The construction (the blinding points M and N, the password to
// scalar mapping and the transcript hash that gives the 32-byte key) follows
// the widely deployed python-spake2 form, so any implementation of it can
// finish an exchange with ours:
//   pw  = HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) as a
//         big-endian number mod L
//   X*  = x*G + pw*M (side A),  Y* = y*G + pw*N (side B)
//   K   = x*(Y* - pw*N) on A,   y*(X* - pw*M) on B
//   key = SHA256(SHA256(password) | SHA256(idA) | SHA256(idB) | X* | Y* | K)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/link/crypto/primitives.hpp"

namespace quillet::link::crypto {

enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t kSpake2MessageSize = 33;
using Spake2Message = std::array<std::uint8_t, kSpake2MessageSize>;

class Spake2 {
 public:
  // Draws the private scalar and computes this side's message.
  [[nodiscard]] static base::Result<Spake2> start(Spake2Side side, std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> id_a,
                                                  std::span<const std::uint8_t> id_b);

  [[nodiscard]] const Spake2Message& message() const { return message_; }
  [[nodiscard]] Spake2Side side() const { return side_; }

  // Takes the peer's message and gives the shared key. Fails for a message of
  // the wrong length, from the same side, that is not a valid element of the
  // prime-order group, or that reflects this side's own message. Only one
  // finish per exchange.
  [[nodiscard]] base::Result<Key32> finish(std::span<const std::uint8_t> peer_message);

 private:
  Spake2() = default;
  Spake2Side side_ = Spake2Side::A;
  base::SecretArray<32> scalar_;        // x or y
  base::SecretArray<32> pw_scalar_;     // the password reduced to a scalar
  base::SecretArray<32> password_hash_;  // SHA256(password): as guessable as the code
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  Spake2Message message_{};
  bool finished_ = false;
};

// The SPAKE2 password of a pairing: the pairing label, the host's control
// code as u32 little-endian, then the pairing code's characters.
[[nodiscard]] base::SecretBytes pairing_password(std::uint32_t control_code,
                                                 std::span<const std::uint8_t> pairing_code);

}  // namespace quillet::link::crypto
